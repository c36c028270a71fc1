// The names of the engine's own files beside a download's target: the partial
// file a download is written into, and the name under which a local version
// displaced by an install waits until the pass keeps it as a conflict copy or
// drops it.
//
// Both end in ".ostrel-part", so the local scan never reports them, nothing
// uploads them and a download's no-follow rules apply to them. Promises:
// - the names fit in 255 bytes whatever the target's name;
// - the partial file of a target is ".{name}.ostrel-part" when that fits; for a
//   longer name it is "." + a cut prefix of the name + "~" + 32 hex digits of
//   the BLAKE3 hash of the name + ".tmp.ostrel-part";
// - the displaced name of a target is the partial name of "{name}.ostrel-part";
// - no download ever writes, truncates or removes a displaced name: each name
//   is "." + M + ".ostrel-part" where M is a synced name for a partial file
//   of an ordinary target, a name ending in ".tmp" for a shortened partial
//   file, and a name ending in ".ostrel-part" for a displaced name; names
//   ending in ".tmp" or ".ostrel-part" are never synced, so never downloaded.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// The partial file's name for a target name.
std::string partial_name(std::string_view target_name);

// The name under which the local version displaced by the install of a
// download into target_name waits.
std::string displaced_name(std::string_view target_name);

// Whether a name found in a synced folder may be a displaced name (the local
// scan reports such names beside its files, for the pass to settle).
bool may_be_displaced_name(std::string_view name);

}  // namespace ostrel
