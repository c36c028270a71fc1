/*
 * Gathers what a user needs to see before choosing a folder, and replies in JSON text. Server
 * questions go through account_tree, which loads the configuration, builds the client and fetches
 * the entries that the commands then filter or add up. Local counting runs a recursive walk on the
 * blocking pool, so neither the UI thread nor the task's own thread is held by a large tree. Both
 * counts share the reply form of stats_json.
 */
#include "src/folders/folder_pickers.hpp"

#include <memory>
#include <system_error>

#include "api/endpoints.hpp"
#include "api/entry.hpp"
#include "config/client_config.hpp"
#include "engine/exclusions.hpp"
#include "platform/known_folders.hpp"
#include "runtime/channel.hpp"
#include "src/folders/folder_replies.hpp"
#include "text/unicode.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace fs = std::filesystem;

namespace {

// State of one local count, shared by all levels of the recursion, so that reaching the cap in a
// deep directory also ends the loops above it.
struct Walk {
  std::uint64_t cap;
  std::uint64_t files = 0, bytes = 0;
  bool full() const { return files >= cap; }

  void file(const fs::directory_entry& e) {
    // An ignored file returns before the count, so it does not use up the cap either.
    if (is_builtin_ignored(utf8_lossy(e.path().filename().native()))) return;
    std::error_code ec;
    const auto size = e.file_size(ec);
    ++files;
    // On failure file_size returns the largest uintmax_t, which would wrap the total; such a file
    // is counted but adds no bytes.
    if (!ec) bytes += size;
  }

  void dir(const fs::path& d) {
    std::error_code ec;
    fs::directory_iterator it(d, ec);
    if (ec) return;
    // increment(ec) reports a failure instead of throwing as ++ would; the loop then ends and
    // keeps what was counted so far.
    for (; !ec && it != fs::directory_iterator() && !full(); it.increment(ec)) {
      std::error_code st_ec;
      // symlink_status describes the link and not its target, so a link matches neither branch
      // below and a link to a parent directory cannot cause endless recursion.
      const auto st = it->symlink_status(st_ec);
      if (st_ec) continue;
      if (fs::is_directory(st)) {
        dir(it->path());
      } else if (fs::is_regular_file(st)) {
        file(*it);
      }
    }
  }
};

Task<Result<std::vector<Entry>>> account_tree(std::string path, bool recursive) {
  auto loaded = load_config();
  if (!loaded) co_return Error(kNotConnected);
  auto client = account_client(*loaded);
  if (!client) co_return Error(client.error().message());
  auto tree = co_await get_tree(*client, path, recursive);
  if (!tree) co_return Error(tree.error().message());
  co_return std::move(tree).value();
}

std::string stats_json(std::uint64_t files, std::uint64_t bytes) {
  return "[" + std::to_string(files) + "," + std::to_string(bytes) + "]";
}

Task<Result<std::string>> pick_folder_command(AppHandle app, shell::Invocation inv) {
  auto channel = make_oneshot<std::optional<std::string>>();
  auto sender = std::make_shared<OneshotSender<std::optional<std::string>>>(std::move(channel.first));
  auto& rx = channel.second;
  shell::App* ui = &app->app();
  // The chooser belongs to the UI thread and opens over the window that asked
  // for it; the task waits for its answer (none when the loop has ended and
  // the job was dropped).
  ui->post_ui([ui, sender, window = inv.window_label()] {
    sender->send(ui->dialogs().pick_folder(window, "Choisir un dossier", std::nullopt));
  });
  auto chosen = co_await rx.recv();
  // Two layers: the outer value is missing when no answer came through the channel, the inner one
  // when the chooser gave no folder. Both reply null.
  if (!chosen || !*chosen) co_return std::string("null");
  co_return shell::json_string(**chosen);
}

Task<Result<std::string>> server_dirs_command(AppHandle, shell::Invocation inv) {
  auto path = inv.optional_text("path");
  if (!path) co_return std::move(path).error();
  auto tree = co_await account_tree(path->value_or(""), false);
  if (!tree) co_return std::move(tree).error();
  std::string out = "[";
  bool first = true;
  for (const auto& e : *tree) {
    if (!e.is_dir) continue;
    if (!first) out += ",";
    // Cleared once a directory is written, not on a skipped file: a file followed by directories a
    // and b gives "[a,b]", and no directory at all gives "[]".
    first = false;
    out += entry_to_json(e);
  }
  co_return out + "]";
}

Task<Result<std::string>> server_stats_command(AppHandle, shell::Invocation inv) {
  auto path = inv.text("path");
  if (!path) co_return std::move(path).error();
  auto tree = co_await account_tree(*path, true);
  if (!tree) co_return std::move(tree).error();
  std::uint64_t files = 0, bytes = 0;
  for (const auto& e : *tree) {
    if (e.is_dir) continue;
    ++files;
    // A negative size must not reach the cast: -1 would become 18446744073709551615.
    if (e.size >= 1) bytes += static_cast<std::uint64_t>(e.size);
  }
  co_return stats_json(files, bytes);
}

// A function pointer carries no default arguments, so this wrapper supplies kLocalStatsCap. It
// takes the path by value to own its text on the other thread.
std::pair<std::uint64_t, std::uint64_t> walk_text(std::string path) { return local_stats_walk(path); }

Task<Result<std::string>> local_stats_command(AppHandle app, shell::Invocation inv) {
  auto local = inv.text("local");
  if (!local) co_return std::move(local).error();
  std::pair<std::uint64_t, std::uint64_t> counted{0, 0};
  try {
    counted = co_await run_blocking(app->runtime->blocking(), walk_text, *local);
  } catch (const std::exception&) {
    // A walk that throws replies "[0,0]", the same as an empty folder; the command fails only when
    // its argument is refused.
    counted = {0, 0};
  }
  co_return stats_json(counted.first, counted.second);
}

Result<std::string> home_dir_command(const AppHandle&, const shell::Invocation&) {
  auto home = shell::known_folder(shell::KnownFolder::Profile);
  return shell::json_string(home ? utf8_lossy(home->native()) : std::string("."));
}

}  // namespace

// A path that cannot be examined, or that is neither a directory nor a regular file, gives (0, 0).
// So does a single file whose name is ignored.
std::pair<std::uint64_t, std::uint64_t> local_stats_walk(const fs::path& path, std::uint64_t cap) {
  Walk walk{cap};
  std::error_code ec;
  const auto st = fs::status(path, ec);  // the path itself is followed when it is a link
  if (ec) return {0, 0};
  if (fs::is_directory(st)) {
    walk.dir(path);
  } else if (fs::is_regular_file(st)) {
    walk.file(fs::directory_entry(path, ec));
  }
  return {walk.files, walk.bytes};
}

void register_folder_picker_commands(CommandBodies& bodies) {
  register_async_command(bodies, "pick_folder", pick_folder_command);
  register_async_command(bodies, "server_dirs", server_dirs_command);
  register_async_command(bodies, "local_stats", local_stats_command);
  register_async_command(bodies, "server_stats", server_stats_command);
  register_sync_command(bodies, "home_dir", home_dir_command);
}

}  // namespace ostrel::desktop
