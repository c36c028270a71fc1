// Local paths turned into the texts the engine works with.
//
// A Linux file name is a sequence of bytes; the engine's keys, messages and
// status fields are UTF-8 texts. These helpers make that conversion lossy in one
// fixed way (each invalid sequence becomes U+FFFD) and build relative keys
// with `/` between segments. On Linux `/` is the only separator: a `\` inside a
// file name is an ordinary character and stays as it is.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// The path's bytes as UTF-8, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

// The path of `entry` relative to `root`, segment by segment, as text joined
// with `/`; none when root is not a prefix of entry. The root itself gives "".
std::optional<std::string> relative_text(const std::filesystem::path& root,
                                         const std::filesystem::path& entry);

// A path shown in a message: invalid UTF-8 repaired, NUL and the other control
// characters made visible as \xNN.
std::string shown_path(std::string_view path);

}  // namespace ostrel
