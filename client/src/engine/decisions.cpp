/*
 * Turns facts the sync pass has already gathered into answers, with no input or output of its own.
 * The free functions depend on their arguments alone, while CheckpointCounter and RetryMemory
 * carry state between calls, so the order of those calls matters. For a conflict copy, the device
 * name is cleaned first and the stem is cut last, once the length of everything around it is
 * known.
 */
#include "engine/decisions.hpp"

#include "engine/exclusions.hpp"
#include "text/server_path.hpp"

namespace ostrel {

const char* to_string(FileAction a) {
  switch (a) {
    case FileAction::download: return "download";
    case FileAction::delete_local: return "delete_local";
    case FileAction::restore: return "restore";
    case FileAction::held: return "held";
    case FileAction::delete_remote: return "delete_remote";
    case FileAction::refuse: return "refuse";
    case FileAction::upload: return "upload";
    case FileAction::conflict: return "conflict";
    case FileAction::nothing: return "nothing";
    case FileAction::server_only: return "server_only";
  }
  return "?";
}

FileAction decide(const FileVersions& v) {
  const bool local_unchanged = v.local == v.base;
  const bool server_unchanged = v.remote == v.base;
  // The caller passes versions that differ, so a local file equal to its base means the server
  // side moved; no separate test is needed.
  if (local_unchanged) return v.remote ? FileAction::download : FileAction::delete_local;  // rows 1, 2
  if (!v.local) {
    // Tested before the rows below, so that an absence not made here can never end in
    // delete_remote.
    if (v.absence_kept) return v.remote ? FileAction::server_only : FileAction::nothing;  // row 3'
    if (!server_unchanged) return v.remote ? FileAction::restore : FileAction::nothing;    // row 3
    if (v.read_only_restore) return v.remote_entry ? FileAction::restore : FileAction::nothing;  // row 4
    if (v.hold) return FileAction::held;                                                   // row 5
    return FileAction::delete_remote;                                                      // row 6
  }
  if (v.read_only) return FileAction::refuse;                                              // row 7
  // A local edit wins over a deletion on the server: without a remote version there is nothing to
  // conflict with.
  if (server_unchanged || !v.remote) return FileAction::upload;                            // row 8
  return FileAction::conflict;                                                             // row 9
}

std::string sanitize_device_name(std::string_view device_name) {
  std::string out;
  for (char c : device_name) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, which keeps multi-byte UTF-8 characters whole.
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) {
      out += '-';
    } else {
      out += c;
    }
  }
  // No "..": every run of dots is cut to one.
  std::string cleaned;
  for (char c : out) {
    if (c == '.' && !cleaned.empty() && cleaned.back() == '.') continue;
    cleaned += c;
  }
  if (cleaned.empty() || cleaned == ".") cleaned = "poste";
  return cleaned;
}

namespace {

// The length of the longest prefix of s, at most n bytes, ending on a character boundary.
std::size_t utf8_cut(std::string_view s, std::size_t n) {
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

std::string conflict_copy_path(std::string_view rel, std::string_view device_name, std::string_view date,
                               int attempt) {
  const auto slash = rel.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  std::string_view stem = name.substr(0, dot);
  const std::string_view ext = name.substr(dot);

  std::string middle = " (conflit \u2013 ";
  middle += sanitize_device_name(device_name);
  middle += " \u2013 ";
  middle += date;
  middle += ")";
  if (attempt > 1) middle += " (" + std::to_string(attempt) + ")";

  const std::size_t fixed = middle.size() + ext.size();
  // With 45 bytes of middle and extension, the stem keeps at most 210. When those parts alone
  // reach 255, no cut could make the name fit, and the stem stays whole.
  if (stem.size() + fixed > 255 && fixed < 255) stem = stem.substr(0, utf8_cut(stem, 255 - fixed));

  std::string copy(stem);
  copy += middle;
  copy += ext;
  return join_remote(dir, copy);
}

bool guard_holds(std::size_t vanished, std::size_t known, bool confirmed) {
  if (confirmed) return false;
  if (vanished < kMassDeleteMinimum) return false;
  // Doubling avoids the rounding of a halved count: 20 vanished of 40 known holds, 20 of 41 does
  // not.
  return 2 * vanished >= known;
}

bool CheckpointCounter::due(std::uint64_t operations, Time now) {
  // 18 operations give 0, 19 give 1; a jump from 18 to 20 also gives 1, so the position is not
  // missed.
  const std::uint64_t reached = (operations + 1) / 20;  // positions 19, 39, ... at or below the count
  if (reached <= saved_) return false;
  // Marked before the interval test, so a position passed over is not tried again; last_ moves
  // only when a checkpoint is granted.
  saved_ = reached;
  if (last_ && now - *last_ < kCheckpointInterval) return false;
  last_ = now;
  return true;
}

ListedPath listed_relative(std::string_view path, std::string_view prefix) {
  ListedPath out;
  // Comes before the prefix test, so a malformed path is reported as hostile even outside the
  // folder.
  if (!is_normal_server_path(path)) {
    out.kind = ListedPath::Kind::hostile;
    out.rel = std::string(path);
    return out;
  }
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) {
    out.kind = ListedPath::Kind::outside;
    return out;
  }
  out.rel = std::string(path.substr(prefix.size()));
  return out;
}

bool RetryMemory::exhausted(const std::string& path, const std::string& key) const {
  auto it = counts_.find(path);
  return it != counts_.end() && it->second.first == key && it->second.second >= kTransferAttempts;
}

void RetryMemory::failed(const std::string& path, const std::string& key) {
  auto& slot = counts_[path];
  // Only the latest key is remembered per path: failures with keys A, A, B leave a count of one
  // for B.
  if (slot.first != key) slot = {key, 0};
  slot.second += 1;
}

void RetryMemory::succeeded(const std::string& path) { counts_.erase(path); }

}  // namespace ostrel
