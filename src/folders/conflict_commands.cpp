#include "src/folders/conflict_commands.hpp"

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <system_error>

#include "config/config_paths.hpp"
#include "src/folders/folder_lookup.hpp"
#include "src/folders/local_item.hpp"
#include "src/lib/engines.hpp"
#include "text/unicode.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBadPath = "chemin de fichier invalide : il doit rester dans le dossier synchronisé";

bool acceptable(const fs::path& root, const std::string& rel) {
  return stays_inside(rel) && reached_without_links(root, rel);
}

// Moves the copy into the program's trash; across volumes, copies it there
// and removes it.
Status move_to_conflict_trash(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return {};
  ec.clear();
  fs::copy(from, to, fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks, ec);
  if (ec) return Error(ec.message());
  fs::remove(from, ec);
  if (ec) return Error(ec.message());
  return {};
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
  if (!acceptable(root, copy) || !acceptable(root, original)) co_return Error(kBadPath);
  const fs::path copy_path = root / copy;
  const fs::path target = root / original;

  std::optional<EngineMsg> message;
  if (choice == "mine") {
    std::error_code ec;
    fs::rename(copy_path, target, ec);
    if (ec) co_return Error(ec.message());
    message = EngineMsg(EngineMsg::SyncNow{});
  } else if (choice == "server") {
    auto trash = trash_dir();
    if (!trash) co_return Error(trash.error().message());
    const std::int64_t secs = std::max<std::int64_t>(0, app->clock->wall_secs());
    const fs::path dest = *trash / ("conflits-" + std::to_string(secs)) / copy;
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) co_return Error(ec.message());
    auto moved = move_to_conflict_trash(copy_path, dest);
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

Status compare_conflict(const AppHandle& app, const std::optional<std::string>& folder, const std::string& copy,
                        const std::string& original) {
  auto found = find_folder(folder);
  if (!found) return std::move(found).error();
  const fs::path root = found->local;
  if (!acceptable(root, copy) || !acceptable(root, original)) return Error(kBadPath);
  for (const std::string* rel : {&copy, &original}) {
    const fs::path file = root / *rel;
    const std::string text = utf8_lossy(file.native());
    auto& opener = app->app().opener();
    Status shown = opens_as_program(file) ? opener.reveal(text) : opener.open_path(text);
    if (!shown) return shown;
  }
  return {};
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

Result<std::string> compare_conflict_command(const AppHandle& app, const shell::Invocation& inv) {
  auto folder = inv.optional_text("folder");
  if (!folder) return std::move(folder).error();
  auto copy = inv.text("copy");
  if (!copy) return std::move(copy).error();
  auto original = inv.text("original");
  if (!original) return std::move(original).error();
  auto done = compare_conflict(app, *folder, *copy, *original);
  if (!done) return std::move(done).error();
  return std::string("null");
}

}  // namespace

void register_conflict_commands(CommandBodies& bodies) {
  register_async_command(bodies, "resolve_conflict", resolve_conflict_command);
  register_sync_command(bodies, "compare_conflict", compare_conflict_command);
}

}  // namespace ostrel::desktop
