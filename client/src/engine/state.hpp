// A synced folder's state file: the base version of every synced file, the
// conflict copies waiting for the user and the folders known to the engine.
//
// The file is one compact JSON object {"files":{...},"conflicts":{...},"dirs":[...]}
// with every collection in ascending byte order, followed by
// "earlier_pairing":true while the state is one an earlier pairing of the
// folder left, which no pass has taken yet (see State::earlier_pairing).
// Reading is lenient in form (the array form of each record, missing
// "conflicts"/"dirs", unknown members) and
// strict in content: anything it does not accept makes the whole file count as
// absent, and load_state then gives the empty state. save_state writes a
// temporary "<name>.tmp" beside the file, flushes it and renames it over the
// file, then flushes the folder, so a reader sees either the old or the new
// content, and so does the program after a power cut once save_state returned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/base_map.hpp"
#include "support/error.hpp"

namespace ostrel {

struct State {
  BaseMap files;                                  // relative path -> base version
  std::map<std::string, std::string> conflicts;   // copy path -> original path
  std::set<std::string> dirs;                     // known folders
  // Left by an earlier pairing of the folder and not yet taken by a whole
  // pass: what this computer lost meanwhile was taken away while the folder
  // was not synced, so its absence is no deletion to send (the pass takes
  // such a path as one the server has only, then saves the state without it).
  bool earlier_pairing = false;
  friend bool operator==(const State&, const State&) = default;
};

// The compact JSON text of the state.
std::string state_to_json(const State& state);

// The state read from a text; none when the text is not an accepted state.
std::optional<State> state_from_json(std::string_view text);

// Writes the state through "<path>.tmp" renamed over path, both on the disk
// when it returns. The error is the system's, with the std::error_code as
// payload.
Status save_state(const State& state, const std::filesystem::path& path);

// The state stored at path; the empty state when it is missing, unreadable or
// not a valid state. Never fails, logs nothing.
State load_state(const std::filesystem::path& path);

// What load_state tries first: the state stored at path in exactly the form
// save_state writes, read in blocks; none when the file holds another form or
// cannot be read (load_state then reads it whole with the general reader).
std::optional<State> read_saved_form(const std::filesystem::path& path);

}  // namespace ostrel
