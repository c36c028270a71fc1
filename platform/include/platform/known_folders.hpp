// The user's personal folders, looked up without creating anything.
//
// On Linux the home folder is $HOME (else the password database) and the
// others come from $XDG_CONFIG_HOME/user-dirs.dirs, with the usual English
// names under the home folder when that file does not name them. A folder
// whose entry is the home folder itself counts as not set (xdg-user-dirs
// writes that for a disabled folder).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace ostrel::shell {

enum class KnownFolder { Profile, Desktop, Documents, Downloads, Pictures };

// The folder, or none when it cannot be had. Nothing is created or checked on disk.
std::optional<std::filesystem::path> known_folder(KnownFolder which);

// One entry of a user-dirs.dirs text ("XDG_DESKTOP_DIR"...), "$HOME" replaced
// by `home`; none when the text does not set it.
std::optional<std::filesystem::path> user_dirs_entry(std::string_view text, std::string_view key,
                                                     const std::filesystem::path& home);

}  // namespace ostrel::shell
