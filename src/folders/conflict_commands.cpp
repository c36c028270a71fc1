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
#include "src/folders/unsynced_state.hpp"
#include "src/lib/engines.hpp"
#include "src/lib/opener_answers.hpp"
#include "support/log.hpp"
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
constexpr const char* kAlreadyResolved = "ce conflit est déjà résolu";
constexpr const char* kPairNotKept =
    "votre version n'a pas pu remplacer l'original : l'état du dossier n'a pas pu être mis à jour : ";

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

namespace {

// The file at path as a kept copy's record; none when nothing is there.
std::optional<KeptConflictCopy> file_identity(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return KeptConflictCopy{path.native(), static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// Whether the copy at path is the one an earlier "both" kept. Records of
// copies that have gone or changed since are dropped.
bool kept_by_both(const AppHandle& app, const fs::path& path) {
  auto kept = app->host.kept_conflict_copies.lock();
  std::erase_if(*kept, [](const KeptConflictCopy& k) { return file_identity(k.path) != k; });
  const auto now = file_identity(path);
  return now && std::find(kept->begin(), kept->end(), *now) != kept->end();
}

// The reply of a "mine" whose second step failed: what failed, and where
// the original's content is when it could not go back to its name.
Error mine_not_kept(const std::string& original, const Error& failed, const Status& back, const fs::path& kept_at) {
  std::string text = "votre version n'a pas pu remplacer « " + original + " » (" + failed.message() + ")";
  if (back) return Error(text + " : l'original est resté à sa place", failed);
  text += ", et l'original n'a pas pu y être remis (" + back.error().message() + ") : il est dans « " +
          utf8_lossy(kept_at.native()) + " »";
  return Error(text, failed);
}

// "mine": the copy takes the original's place, and what the original held
// goes to the trash under the original's name. The two trade names in one
// step, so that the original's path holds a file at every instant (a pass
// never takes it for a deletion); where the file system cannot exchange, the
// engines are stopped for the two steps, and a second step that fails puts
// the original back. Where even that fails, the folder's state forgets the
// original before the engines run again, so that the name left empty brings
// the server's version back rather than deleting it on the server. Should the
// state not be saved either, the engines still never delete it there: the
// pair stands in the state on the disk (made to stand there before the first
// step, or nothing moves), and an engine takes the missing original of a pair
// that stands from the server (however often, and after however many
// restarts, they start).
Task<Status> keep_mine(AppHandle app, SyncFolder folder, std::string copy, std::string original) {
  const fs::path root = folder.local;
  if (!is_present(root / original)) co_return rename_noreplace_at(root, copy, original);
  auto trash = conflict_trash_dir(app);
  if (!trash) co_return std::move(trash).error();
  std::error_code ec;
  fs::create_directories(*trash, ec);
  if (ec) co_return os_error(ec);

  Status exchanged = exchange_at(root, copy, original);
  if (exchanged) {
    auto kept = move_out_at(root, copy, *trash, original);
    // Not kept: both go back to their names, as they were.
    if (!kept) (void)exchange_at(root, copy, original);
    co_return kept ? Status{} : Status(std::move(kept).error());
  }
  const auto* code = exchanged.error().find<std::error_code>();
  if (!code || !rename_flag_unsupported(code->value())) co_return exchanged;

  co_await stop_engines(app);
  // The pair stands in the state on the disk before the name can be left
  // empty: whatever fails after, no engine deletes the original on the server.
  auto config = load_config();
  Status kept = config ? keep_pair_in_state(*config, folder, copy, original) : Status(std::move(config).error());
  if (!kept) {
    co_await start_engines(app);
    co_return Error(kPairNotKept + kept.error().message(), kept.error());
  }
  auto moved = move_out_at(root, original, *trash);
  if (!moved) {
    co_await start_engines(app);
    co_return std::move(moved).error();
  }
  Status replaced = rename_noreplace_at(root, copy, original);
  if (replaced) {
    co_await start_engines(app);
    co_return replaced;
  }
  const Status back = move_back_at(*trash, *moved, root, original);
  if (!back) {
    Status forgot = forget_in_state(*config, folder, original);
    if (!forgot) log::warn(kLogTarget, "{} : état non mis à jour ({})", original, forgot.error().full());
  }
  co_await start_engines(app);
  co_return mine_not_kept(original, replaced.error(), back, *trash / *moved);
}

}  // namespace

Task<Status> resolve_conflict(AppHandle app, std::optional<std::string> folder, std::string copy,
                              std::string original, std::string choice) {
  // Two answers never interleave: the second finds the pair settled.
  auto lane = co_await app->host.change_lane.lock();
  auto found = find_folder(folder);
  if (!found) co_return std::move(found).error();
  const fs::path root = found->local;
  auto copy_rel = conflict_file(root, copy);
  if (!copy_rel) co_return std::move(copy_rel).error();
  auto original_rel = conflict_file(root, original);
  if (!original_rel) co_return std::move(original_rel).error();
  if (*copy_rel == *original_rel) co_return Error(kSameFile);
  if (choice != "mine" && choice != "server" && choice != "both") co_return Error("choix inconnu");
  // "mine" and "server" take the copy away; "both" keeps it as it is.
  if (!is_present(root / *copy_rel) || kept_by_both(app, root / *copy_rel)) co_return Error(kAlreadyResolved);

  std::optional<EngineMsg> message;
  if (choice == "mine") {
    Status kept = co_await keep_mine(app, *found, *copy_rel, *original_rel);
    if (!kept) co_return kept;
    message = EngineMsg(EngineMsg::SyncNow{});
  } else if (choice == "server") {
    // A copy of the same name already in the trash keeps its place: this one
    // takes a free name beside it.
    auto trash = conflict_trash_dir(app);
    if (!trash) co_return std::move(trash).error();
    auto moved = move_out_at(root, *copy_rel, *trash);
    if (!moved) co_return std::move(moved).error();
    message = EngineMsg(EngineMsg::SyncNow{});
  } else {
    if (auto kept = file_identity(root / *copy_rel)) app->host.kept_conflict_copies.lock()->push_back(*kept);
    message = EngineMsg(EngineMsg::ConflictResolved{copy});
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
