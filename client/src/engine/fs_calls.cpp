#include "engine/fs_calls.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace ostrel {

namespace {

FsCalls system_calls;
std::atomic<FsCalls*> current{&system_calls};

// A flush interrupted by a signal is asked for again.
int retried(int (*flush)(int), int fd) {
  int rc;
  do {
    rc = flush(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// The sync of the file system holding fd, made by a child process of its own.
// A sync waits for every dirty byte of that file system, other programs'
// included, in a wait of the kernel that nothing cuts short: made by a thread
// of this process, it would hold the process's exit until the disk is done,
// however long that takes. The calling thread waits for the child instead, a
// wait that the exit does cut short; a child left behind ends with its sync,
// holding nothing of this process but that file system (it runs the system's
// `sync --file-system` on the one descriptor it is given, in a process group
// of its own, so a terminal's signals go to the program alone). The child
// tells only whether the sync failed: its failure comes back as EIO, the
// error a sync reports for data the disk did not take. Where no child can be
// made, the sync is made here.
int sync_in_child(int fd) {
  const int given = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);  // never 3 itself: dup2 then clears close-on-exec
  if (given < 0) return ::syncfs(fd);
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&files);
  ::posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&files, given, 3);
  ::posix_spawn_file_actions_addclosefrom_np(&files, 4);
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  ::posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  char program[] = "/bin/sync";
  char option[] = "--file-system";
  char target[] = "/proc/self/fd/3";
  char* argv[] = {program, option, target, nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program, &files, &attr, argv, environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&files);
  ::close(given);
  if (spawned != 0) return ::syncfs(fd);
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return -1;
  if (!WIFEXITED(status)) {
    errno = EINTR;  // the child was killed: the sync is asked for again
    return -1;
  }
  if (WEXITSTATUS(status) == 0) return 0;
  errno = EIO;
  return -1;
}

}  // namespace

ssize_t FsCalls::write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }

int FsCalls::renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return ::renameat2(from_dir, from, to_dir, to, flags);
}

int FsCalls::linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return ::linkat(from_dir, from, to_dir, to, flags);
}

int FsCalls::fsync(int fd) { return retried(::fsync, fd); }

int FsCalls::fdatasync(int fd) { return retried(::fdatasync, fd); }

int FsCalls::syncfs(int fd) { return retried(sync_in_child, fd); }

FsCalls& fs_calls() { return *current.load(std::memory_order_acquire); }

ScopedFsCalls::ScopedFsCalls(FsCalls& calls) : before_(current.exchange(&calls)) {}

ScopedFsCalls::~ScopedFsCalls() { current.store(before_); }

}  // namespace ostrel
