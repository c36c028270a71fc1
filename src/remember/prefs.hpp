// The two preference files of the configuration folder: login.json (`Prefs`,
// the remembered sign-in form) and app.json (`AppPrefs`, the application
// preferences).
//
// Nothing is held in memory: every reader loads the file again, every writer
// rewrites it whole, straight over the old file. Readers are lenient in their
// outcome and strict in their checks: a file that is missing, unreadable, not
// UTF-8, not the expected object (a key twice, a value of the wrong type, null
// included, text after the object; for login.json also a key missing) gives
// the record's defaults, without a message. Writers ignore their own failures.
// Both files are two-space indented JSON, keys in field order, no final line
// break. No lock guards the files: with concurrent writers the last one wins.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/lib/services.hpp"

namespace ostrel::desktop {

Prefs load_login_prefs();
void save_login_prefs(const Prefs& prefs);
AppPrefs load_app_prefs();
void save_app_prefs(const AppPrefs& prefs);

// The configuration folder joined with login.json / app.json (the folder is
// created when missing); none when it cannot be had.
std::optional<std::filesystem::path> login_prefs_path();
std::optional<std::filesystem::path> app_prefs_path();

// The files' texts, and their reading (none: unusable).
std::string login_prefs_json(const Prefs& prefs);
std::string app_prefs_json(const AppPrefs& prefs);
std::optional<Prefs> parse_login_prefs(std::string_view text);
std::optional<AppPrefs> parse_app_prefs(std::string_view text);

}  // namespace ostrel::desktop
