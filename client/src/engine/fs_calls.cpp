#include "engine/fs_calls.hpp"

#include <fcntl.h>
#include <stdio.h>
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

int FsCalls::syncfs(int fd) { return retried(::syncfs, fd); }

FsCalls& fs_calls() { return *current.load(std::memory_order_acquire); }

ScopedFsCalls::ScopedFsCalls(FsCalls& calls) : before_(current.exchange(&calls)) {}

ScopedFsCalls::~ScopedFsCalls() { current.store(before_); }

}  // namespace ostrel
