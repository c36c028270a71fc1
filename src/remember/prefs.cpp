/*
 * Loads and saves two small JSON records. A load chains path, whole text and parser, and a none
 * from any of the three ends in a default record; a save builds the complete text first and then
 * replaces the file. The field tables tie the two directions together: their names must match the
 * keys written, and their positions must match the case numbers in the parsers.
 */
#include "src/remember/prefs.hpp"

#include <array>
#include <fstream>
#include <sstream>

#include "config/config_paths.hpp"
#include "json/json.hpp"

namespace ostrel::desktop {

namespace {

// None passes straight through: read_whole and write_whole both take the optional path, so their
// callers need no test of their own.
std::optional<std::filesystem::path> file_in_config_dir(const char* name) {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return path_join(*dir, name);
}

std::optional<std::string> read_whole(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  // Binary mode hands the bytes to the parser unchanged. An empty file gives an empty text, not
  // none, and it is the parser that then refuses it.
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

// Writes the whole text as a new file renamed over the old one (a link of
// that name is replaced, never written through), the user's only like every
// file of the configuration folder; every failure is dropped.
void write_whole(const std::optional<std::filesystem::path>& path, const std::string& text) {
  if (path) (void)replace_private_file(*path, text);
}

// Position matters: "device" stands third, so parse_login_prefs gets 2 for it. Reordering entries
// without the switch would put values in the wrong members.
constexpr std::array<json::FieldSpec, 4> kLoginFields = {{
    {"server", json::Presence::required},
    {"login", json::Presence::required},
    {"device", json::Presence::required},
    {"remember", json::Presence::required},
}};
constexpr json::RecordSpec kLoginRecord{"Prefs", kLoginFields};

// With each field optional, a file holding just a theme is usable, and the three booleans keep the
// defaults AppPrefs starts with.
constexpr std::array<json::FieldSpec, 4> kAppFields = {{
    {"show_in_dock", json::Presence::optional},
    {"notifications", json::Presence::optional},
    {"auto_update", json::Presence::optional},
    {"theme", json::Presence::optional},
}};
constexpr json::RecordSpec kAppRecord{"AppPrefs", kAppFields};

}  // namespace

std::optional<std::filesystem::path> login_prefs_path() { return file_in_config_dir("login.json"); }
std::optional<std::filesystem::path> app_prefs_path() { return file_in_config_dir("app.json"); }

std::string login_prefs_json(const Prefs& p) {
  json::Writer w(json::Layout::pretty);
  w.begin_object();
  w.key("server").string(p.server);
  w.key("login").string(p.login);
  w.key("device").string(p.device);
  w.key("remember").boolean(p.remember);
  w.end_object();
  return std::move(w).take();
}

std::string app_prefs_json(const AppPrefs& p) {
  json::Writer w(json::Layout::pretty);
  w.begin_object();
  w.key("show_in_dock").boolean(p.show_in_dock);
  w.key("notifications").boolean(p.notifications);
  w.key("auto_update").boolean(p.auto_update);
  w.key("theme").string(p.theme);
  w.end_object();
  return std::move(w).take();
}

std::optional<Prefs> parse_login_prefs(std::string_view text) {
  Prefs p;
  json::Reader r(text);
  Status s = r.read_record(kLoginRecord, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: return r.read_string(p.server);
      case 1: return r.read_string(p.login);
      case 2: return r.read_string(p.device);
      default: return r.read_bool(p.remember);
    }
  });
  // A sound record may still be followed by more text, which finish() refuses. A partly filled p
  // is dropped here, so callers never see half a file.
  if (!s || !r.finish()) return std::nullopt;
  return p;
}

std::optional<AppPrefs> parse_app_prefs(std::string_view text) {
  AppPrefs p;
  json::Reader r(text);
  Status s = r.read_record(kAppRecord, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: return r.read_bool(p.show_in_dock);
      case 1: return r.read_bool(p.notifications);
      case 2: return r.read_bool(p.auto_update);
      default: return r.read_string(p.theme);
    }
  });
  if (!s || !r.finish()) return std::nullopt;
  return p;
}

Prefs load_login_prefs() {
  auto text = read_whole(login_prefs_path());
  if (!text) return Prefs{};
  return parse_login_prefs(*text).value_or(Prefs{});
}

void save_login_prefs(const Prefs& prefs) { write_whole(login_prefs_path(), login_prefs_json(prefs)); }

AppPrefs load_app_prefs() {
  auto text = read_whole(app_prefs_path());
  if (!text) return AppPrefs{};
  return parse_app_prefs(*text).value_or(AppPrefs{});
}

// The whole record is written, so a caller changing one preference must pass the current values of
// the others too.
void save_app_prefs(const AppPrefs& prefs) { write_whole(app_prefs_path(), app_prefs_json(prefs)); }

}  // namespace ostrel::desktop
