/*
 * Edits the exclude patterns kept in the configuration and has the engines started again when the
 * file was written. Each change holds the host's change lane from start to end, so two edits never
 * interleave. Inside it, edit_config takes the configuration lock for the load, the change and the
 * save, and releases it before the engines are awaited. The command functions at the end turn page
 * arguments into calls and results into replies.
 */
#include "src/folders/exclude_commands.hpp"

#include <algorithm>

#include "config/client_config.hpp"
#include "config/excludes.hpp"
#include "src/folders/folder_replies.hpp"
#include "src/lib/engines.hpp"
#include "text/unicode.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace {

// Under the configuration lock: load, `change` (false: nothing to save),
// then save. True when the file was written.
Result<bool> edit_config(const std::function<bool(ClientConfig&)>& change) {
  // Held until the function returns, so no other holder of this lock can save between the load and
  // the save and have its change overwritten.
  auto lock = lock_config();
  auto loaded = load_config();
  if (!loaded) return Error(loaded.error().message());
  ClientConfig config = std::move(loaded).value();
  if (!change(config)) return false;
  auto saved = save_config(config);
  if (!saved) return Error(saved.error().message());
  return true;
}

}  // namespace

// No list at all restores the defaults, while an empty list, or one of blanks only, is saved as
// empty. Entries are trimmed (" *.tmp " becomes "*.tmp"), but duplicates and slashes stay. The
// change always reports true, so the engines start again even for an identical list.
Task<Result<ViewSnapshot>> set_excludes(AppHandle app, std::optional<std::vector<std::string>> excludes) {
  auto lane = co_await app->host.change_lane.lock();
  std::vector<std::string> list;
  if (!excludes) {
    list = default_excludes();
  } else {
    for (const auto& text : *excludes) {
      std::string_view t = trim_white_space(text);
      if (!t.empty()) list.emplace_back(t);
    }
  }
  auto change = [&list](ClientConfig& c) {
    c.excludes = list;
    return true;
  };
  auto saved = edit_config(change);
  if (!saved) co_return std::move(saved).error();
  co_await start_engines(app);
  co_return build_snapshot(app);
}

Task<Result<ViewSnapshot>> add_exclude(AppHandle app, std::string pattern) {
  auto lane = co_await app->host.change_lane.lock();
  // The view points into `pattern`, which lives in the coroutine's frame. Outer slashes go after
  // the white space: "/build/" becomes "build", while "a/b" still holds a slash and is refused
  // below.
  std::string_view p = trim_white_space(pattern);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) co_return Error("indiquez un nom de fichier ou de dossier, ou un type (ex. *.psd)");
  if (p.find('/') != std::string_view::npos) {
    co_return Error(
        "un nom seul, sans « / » : pour ne pas recevoir un dossier précis, décochez-le dans l'explorateur");
  }
  const std::string cleaned(p);
  auto change = [&cleaned](ClientConfig& c) {
    // A pattern already listed leaves the file and the engines alone, and the caller still gets a
    // current snapshot.
    if (std::find(c.excludes.begin(), c.excludes.end(), cleaned) != c.excludes.end()) return false;
    c.excludes.push_back(cleaned);
    return true;
  };
  auto saved = edit_config(change);
  if (!saved) co_return std::move(saved).error();
  if (*saved) co_await start_engines(app);
  co_return build_snapshot(app);
}

Task<Result<std::string>> remove_exclude(AppHandle app, std::string pattern) {
  auto lane = co_await app->host.change_lane.lock();
  // The text is compared exactly, without trimming, so it must be given as it is stored. Every
  // equal entry goes at once.
  auto change = [&pattern](ClientConfig& c) { return std::erase(c.excludes, pattern) > 0; };
  auto saved = edit_config(change);
  if (!saved) co_return std::move(saved).error();
  if (*saved) co_await start_engines(app);
  (void)emit_view(app, build_snapshot(app));
  co_return "« " + exclude_label(pattern) + " » ne sont plus ignorés : ils vont être synchronisés.";
}

namespace {

Task<Result<std::string>> set_excludes_command(AppHandle app, shell::Invocation inv) {
  // Two levels: an outer failure is a bad argument, while an absent value passes on and selects
  // the defaults.
  auto excludes = inv.optional_texts("excludes");
  if (!excludes) co_return std::move(excludes).error();
  co_return view_reply(co_await set_excludes(app, *excludes));
}

Task<Result<std::string>> add_exclude_command(AppHandle app, shell::Invocation inv) {
  auto pattern = inv.text("pattern");
  if (!pattern) co_return std::move(pattern).error();
  co_return view_reply(co_await add_exclude(app, *pattern));
}

Task<Result<std::string>> remove_exclude_command(AppHandle app, shell::Invocation inv) {
  auto pattern = inv.text("pattern");
  if (!pattern) co_return std::move(pattern).error();
  auto reply = co_await remove_exclude(app, *pattern);
  if (!reply) co_return std::move(reply).error();
  // The sentence is plain text, so it is quoted as a JSON string for the page.
  co_return shell::json_string(*reply);
}

}  // namespace

void register_exclude_commands(CommandBodies& bodies) {
  register_async_command(bodies, "set_excludes", set_excludes_command);
  register_async_command(bodies, "add_exclude", add_exclude_command);
  // Of the three names, only this one is in web_window_commands, so the guard finds it by this
  // exact spelling.
  register_async_command(bodies, "remove_exclude", remove_exclude_command);
}

}  // namespace ostrel::desktop
