// File operations inside a synced folder that can never leave it.
//
// Every operation takes the synced root and a relative `/`-separated path and
// walks to its target one component at a time from a descriptor of the root
// (openat with O_NOFOLLOW | O_DIRECTORY for every folder on the way, O_NOFOLLOW
// for the last component), so that a symbolic link planted anywhere on the way,
// by the user or by another program, is refused instead of followed: nothing is
// ever created, written, renamed, read for upload or removed outside the root.
// Relative paths are refused unless every segment is a plain name (not empty,
// not "." or "..", no NUL, at most 255 bytes).
//
// All functions here are blocking; the sync pass calls them on the blocking
// workers or directly where the work is a single metadata call. Errors are the
// system's (os_error: its text, the std::error_code as payload).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace ostrel {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// Whether every `/`-separated segment of rel is a plain name: not empty, not "."
// nor "..", without NUL, at most 255 bytes. The empty path is not safe.
bool is_safe_relative(std::string_view rel);

// The part of rel before its last `/` ("" when it has none) and after it.
std::string_view parent_of(std::string_view rel);
std::string_view leaf_of(std::string_view rel);

// The root folder itself (not followed when it is a link).
Result<UniqueFd> open_root(const std::filesystem::path& root);

// The folder at rel below dir ("" gives a copy of dir), one component at a time,
// never through a link. With create, missing folders are made (mode 0755).
Result<UniqueFd> open_dir_at(int dir, std::string_view rel, bool create);

// The metadata of the entry at rel below root, without following a link at any
// level. The error carries the errno (ENOENT when nothing is there).
Result<struct stat> lstat_at(const std::filesystem::path& root, std::string_view rel);

// A regular file at rel opened for reading (a link, a folder or a special file
// is refused).
Result<UniqueFd> open_regular_read(const std::filesystem::path& root, std::string_view rel);

// The folder holding rel (the root for a name without '/'), reached as
// open_dir_at does; rel must be safe.
Result<UniqueFd> open_parent_dir(const std::filesystem::path& root, std::string_view rel);

// The regular file `name` of the folder dir opened for reading, as
// open_regular_read does.
Result<UniqueFd> open_regular_read_in(int dir, std::string_view name);

// The BLAKE3 hash (64 lower-case hex digits) of the regular file at rel, read in
// blocks of 64 KiB.
Result<std::string> hash_at(const std::filesystem::path& root, std::string_view rel);

// Makes the folder at rel with every missing parent; an existing folder is fine.
Status make_dirs_at(const std::filesystem::path& root, std::string_view rel);

// Removes the folder at rel when it is empty.
Status remove_empty_dir_at(const std::filesystem::path& root, std::string_view rel);

// Removes, from the folder holding rel upwards, every folder that is empty,
// stopping at the first that is not (or cannot be removed) and never removing
// the root. Failures are not reported.
void remove_emptied_parents(const std::filesystem::path& root, std::string_view rel);

// Whether renameat2's errno says the file system lacks the flag asked for
// (EINVAL, ENOSYS, ENOTSUP).
bool rename_flag_unsupported(int err);

// Renames a regular file without ever replacing what is at `to`: renameat2
// with RENAME_NOREPLACE; where the file system lacks it, a hard link and
// unlink; where it has no hard links either, a rename over a reservation: an
// empty file of our own made at `to` with O_CREAT | O_EXCL, which a crash
// between the two steps may leave behind (see is_rename_reservation). 0, or -1
// with errno (EEXIST when `to` is taken).
int renameat_noreplace(int from_dir, const char* from, int to_dir, const char* to);

// Whether the metadata is that of a reservation made by renameat_noreplace:
// an empty regular file without any permission bit whose modification time is
// the reservation's own mark (a fixed instant, to the second, long past). No
// download or user's program makes such a file; and removing one, were it
// ever a user's, would cost no byte.
bool is_rename_reservation(const struct stat& st);

// Removes the file at rel when it is a reservation left by a crash (checked
// again right before), never anything else. Failures are not reported: what
// stays is still known as a reservation by the next look.
void remove_reservation_at(const std::filesystem::path& root, std::string_view rel);

// renameat2 with RENAME_EXCHANGE: the two entries trade names in one step, so
// that each name holds an entry at every instant. 0, or -1 with errno (ENOENT
// when either is missing; see rename_flag_unsupported).
int renameat_exchange(int dir_a, const char* a, int dir_b, const char* b);

// The entries at a and b inside root trade names, as renameat_exchange does.
Status exchange_at(const std::filesystem::path& root, std::string_view a, std::string_view b);

// Renames the regular file from -> to inside root without ever replacing an
// existing entry (as renameat_noreplace).
// The error carries EEXIST when `to` is taken.
Status rename_noreplace_at(const std::filesystem::path& root, std::string_view from, std::string_view to);

// The read-only state of the regular file at rel: without any write permission
// (read_only) or with its owner's write permission back. Failures are ignored;
// links and special files are left alone.
void set_read_only_at(const std::filesystem::path& root, std::string_view rel, bool read_only);

// Moves the regular file at rel into dest_dir (an absolute folder outside the
// root, created when missing) under dest_rel (empty: rel), never replacing
// what is there (a taken name gets " (2)", " (3)"... before its extension). The
// file loses its read-only state only once the destination folder exists. A
// rename where possible, else a copy (flushed to disk) and the removal of the
// original. On a failed removal after a good copy the copy stays and the error
// is returned. The name below dest_dir the file took.
Result<std::string> move_out_at(const std::filesystem::path& root, std::string_view rel,
                                const std::filesystem::path& dest_dir, std::string_view dest_rel = {});

// The way back of move_out_at: the regular file at from_rel below from_dir
// (outside the root) returns to rel inside root, whose folders must still be
// there, never replacing what is at rel now (the error then carries EEXIST).
// A rename where possible, else a copy (flushed to disk) and the removal of
// the file at from_rel; a failed removal after a good copy leaves both and is
// not an error.
Status move_back_at(const std::filesystem::path& from_dir, std::string_view from_rel,
                    const std::filesystem::path& root, std::string_view rel);

// rel's name with " (n)" put before its extension (n >= 2).
std::string numbered_name(std::string_view rel, int n);

}  // namespace ostrel
