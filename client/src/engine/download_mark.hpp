// The mark a download leaves on the file it installs: its path and content
// hash as the server listed them, kept in an extended attribute of the file.
//
// The mark lives with the file, so it outlives a crash that loses the state
// file's record of the download: the pass can still tell its own unchanged
// copy of a server file from a file of the user's when the server replaces
// that file by a folder. A mark counts only at the path it names and for a
// content that still has its hash (an edit in place leaves a stale mark, a
// copy or a move carries it to another path). Marking is best effort: where
// the file system keeps no extended attributes the file stays unmarked and is
// taken for the user's.
#pragma once

#include <string_view>

namespace ostrel {

// Marks the open file (written, not yet made read-only) as the download of
// hash at rel. Failures are ignored.
void mark_download(int fd, std::string_view rel, std::string_view hash);

// Whether the open file carries the mark of a download of hash at rel.
bool carries_download_mark(int fd, std::string_view rel, std::string_view hash);

}  // namespace ostrel
