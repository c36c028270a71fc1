#include "src/folders/conflict_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "config/config_paths.hpp"
#include "engine/safe_fs.hpp"
#include "src/folders/folder_lookup.hpp"
#include "src/folders/local_item.hpp"
#include "src/lib/engines.hpp"
#include "src/lib/opener_answers.hpp"
#include "support/os_error.hpp"
#include "text/unicode.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBadPath = "chemin de fichier invalide : il doit rester dans le dossier synchronisé";
constexpr const char* kNotAFile = "chemin de fichier invalide : il doit désigner un fichier du dossier synchronisé";
constexpr const char* kSameFile = "chemin de fichier invalide : la copie et l'original sont le même fichier";

bool acceptable(const fs::path& root, const std::string& rel) {
  return stays_inside(rel) && reached_without_links(root, rel);
}

// One path of a conflict pair in its clean form ("a/./b" is "a/b"): a
// regular file below the root, or nothing there yet. The root itself, a
// folder, a link or a special file is refused.
Result<std::string> conflict_file(const fs::path& root, const std::string& rel) {
  if (!acceptable(root, rel)) return Error(kBadPath);
  const std::string clean = fs::path(rel).lexically_normal().generic_string();
  if (clean.empty() || clean == "." || clean.back() == '/') return Error(kNotAFile);
  std::error_code ec;
  const auto type = fs::symlink_status(root / clean, ec).type();
  if (type != fs::file_type::not_found && type != fs::file_type::regular) return Error(kNotAFile);
  return clean;
}

bool is_present(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// This resolution's folder of the program's trash: "conflits-{secs}".
Result<fs::path> conflict_trash_dir(const AppHandle& app) {
  auto trash = trash_dir();
  if (!trash) return std::move(trash).error();
  const std::int64_t secs = std::max<std::int64_t>(0, app->clock->wall_secs());
  return *trash / ("conflits-" + std::to_string(secs));
}

}  // namespace

bool opens_as_program(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return true;
  static const std::array<std::string_view, 20> kRun = {
      ".desktop", ".sh", ".bash", ".zsh", ".csh", ".ksh", ".fish", ".py", ".pl", ".rb",
      ".run", ".appimage", ".jar", ".exe", ".msi", ".bat", ".cmd", ".com", ".ps1", ".vbs"};
  const std::string ext = to_lower(utf8_lossy(file.extension().native()));
  for (auto e : kRun) {
    if (ext == e) return true;
  }
  std::ifstream in(file, std::ios::binary);
  char head[2] = {0, 0};
  in.read(head, 2);
  return in.gcount() == 2 && head[0] == '#' && head[1] == '!';
}

Task<Status> resolve_conflict(AppHandle app, std::optional<std::string> folder, std::string copy,
                              std::string original, std::string choice) {
  auto found = find_folder(folder);
  if (!found) co_return std::move(found).error();
  const fs::path root = found->local;
  auto copy_rel = conflict_file(root, copy);
  if (!copy_rel) co_return std::move(copy_rel).error();
  auto original_rel = conflict_file(root, original);
  if (!original_rel) co_return std::move(original_rel).error();
  if (*copy_rel == *original_rel) co_return Error(kSameFile);

  std::optional<EngineMsg> message;
  if (choice == "mine") {
    // What the original holds now (an edit made since the conflict, a newer
    // server version) goes to the trash first: the copy never replaces it.
    if (!is_present(root / *copy_rel)) co_return os_error_from_errno(ENOENT);
    if (is_present(root / *original_rel)) {
      auto trash = conflict_trash_dir(app);
      if (!trash) co_return std::move(trash).error();
      auto kept = move_out_at(root, *original_rel, *trash);
      if (!kept) co_return std::move(kept).error();
    }
    auto moved = rename_noreplace_at(root, *copy_rel, *original_rel);
    if (!moved) co_return std::move(moved).error();
    message = EngineMsg(EngineMsg::SyncNow{});
  } else if (choice == "server") {
    // A copy of the same name already in the trash keeps its place: this one
    // takes a free name beside it.
    auto trash = conflict_trash_dir(app);
    if (!trash) co_return std::move(trash).error();
    auto moved = move_out_at(root, *copy_rel, *trash);
    if (!moved) co_return std::move(moved).error();
    message = EngineMsg(EngineMsg::SyncNow{});
  } else if (choice == "both") {
    message = EngineMsg(EngineMsg::ConflictResolved{copy});
  } else {
    co_return Error("choix inconnu");
  }
  (void)send_to_engine(app, folder.value_or(""), std::move(*message));
  co_return Status{};
}

Task<Status> compare_conflict(AppHandle app, std::optional<std::string> folder, std::string copy, std::string original) {
  auto found = find_folder(folder);
  if (!found) co_return std::move(found).error();
  const fs::path root = found->local;
  if (!acceptable(root, copy) || !acceptable(root, original)) co_return Error(kBadPath);
  for (const std::string* rel : {&copy, &original}) {
    const fs::path file = root / *rel;
    std::string text = utf8_lossy(file.native());
    Status shown;
    if (opens_as_program(file)) {
      shown = co_await opener_reveal(app, std::move(text));
    } else {
      shown = co_await opener_open_path(app, std::move(text));
    }
    if (!shown) co_return shown;
  }
  co_return Status{};
}

namespace {

Task<Result<std::string>> resolve_conflict_command(AppHandle app, shell::Invocation inv) {
  auto folder = inv.optional_text("folder");
  if (!folder) co_return std::move(folder).error();
  auto copy = inv.text("copy");
  if (!copy) co_return std::move(copy).error();
  auto original = inv.text("original");
  if (!original) co_return std::move(original).error();
  auto choice = inv.text("choice");
  if (!choice) co_return std::move(choice).error();
  auto done = co_await resolve_conflict(app, *folder, *copy, *original, *choice);
  if (!done) co_return std::move(done).error();
  co_return std::string("null");
}

Task<Result<std::string>> compare_conflict_command(AppHandle app, shell::Invocation inv) {
  auto folder = inv.optional_text("folder");
  if (!folder) co_return std::move(folder).error();
  auto copy = inv.text("copy");
  if (!copy) co_return std::move(copy).error();
  auto original = inv.text("original");
  if (!original) co_return std::move(original).error();
  auto done = co_await compare_conflict(app, *folder, *copy, *original);
  if (!done) co_return std::move(done).error();
  co_return std::string("null");
}

}  // namespace

void register_conflict_commands(CommandBodies& bodies) {
  register_async_command(bodies, "resolve_conflict", resolve_conflict_command);
  register_async_command(bodies, "compare_conflict", compare_conflict_command);
}

}  // namespace ostrel::desktop
