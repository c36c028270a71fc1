// The configuration folder and the fixed paths inside it.
//
// The folder is `OSTREL_CLIENT_DIR` when that variable exists (taken as it is,
// even empty), else `$XDG_CONFIG_HOME/ostrel`, else `~/.config/ostrel`. It is
// looked up again at every call (nothing cached) and created, with its missing
// parents, at every call; folders this code creates get mode 0700 because the
// configuration holds the bearer token, and an existing folder of the user's
// that others may enter is narrowed to 0700. A creation failure is the system's
// error (its message, std::error_code payload), returned by every function
// here that needs the folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace ostrel {

// The configuration folder, created when missing.
Result<std::filesystem::path> config_dir();
// config_dir() joined with "client.json".
Result<std::filesystem::path> config_path();
// config_dir() joined with "status.json".
Result<std::filesystem::path> status_path();
// config_dir() joined with "client.logged-out.json".
Result<std::filesystem::path> logged_out_config_path();
// config_dir() joined with "corbeille"; that folder itself is not created.
Result<std::filesystem::path> trash_dir();

// Removes client.json, then status.json; a failure to remove either is
// ignored. Fails only when the configuration folder cannot be had.
Status delete_config_files();

// Writes the whole text into a new file of mode 0600 beside `path` (its name
// followed by ".tmp"; whatever had that name is replaced, never written
// through), flushed to the disk, and renames it over `path`: a reader sees the
// old file or the new one whole, and a link at `path` is replaced by the file,
// its target left untouched.
Status replace_private_file(const std::filesystem::path& path, std::string_view text);

// Writes the whole text into the file at `path` in place (truncated, or created
// when missing), which ends with mode 0600 whatever the umask or its earlier
// mode: every file of the configuration folder is the user's only. Every
// failure is ignored.
void write_private_in_place(const std::filesystem::path& path, std::string_view text);

// folder / name, the ordinary join (a separator between them; an empty folder
// gives name alone).
std::filesystem::path path_join(const std::filesystem::path& folder, std::string name);

}  // namespace ostrel
