// Hashing of mapped files: the same digest as hashing the bytes in memory, and
// a file shortened under the mapping turned into an error (or a new read)
// instead of a SIGBUS that kills the process; a SIGBUS elsewhere still kills.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "hash/blake3.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

class Blake3Mapped : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-b3map-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string content(std::size_t len) {
    std::string s(len, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : s) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return s;
  }
  std::string write(const std::string& name, const std::string& data) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    return path;
  }

  fs::path dir_;
};

TEST_F(Blake3Mapped, BigFilesGiveTheDigestOfTheirBytes) {
  // Just at the mapping threshold, and across a 16 MiB mapping window.
  for (std::size_t len : {std::size_t(1) << 20, (std::size_t(16) << 20) + 4097}) {
    const std::string data = content(len);
    const std::string path = write("f" + std::to_string(len), data);
    auto got = blake3_file_hex(path);
    ASSERT_TRUE(got.ok()) << got.error().full();
    EXPECT_EQ(*got, blake3_hex(data)) << len;
  }
}

TEST_F(Blake3Mapped, ShortenedMappingIsAnErrorNotACrash) {
  const std::size_t len = 4 << 20;
  const std::string path = write("big", content(len));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(p, MAP_FAILED);
  ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
  Blake3 h;
  const Status s = blake3_update_mapped(h, p, len);
  EXPECT_FALSE(s.ok());
  // The guard is left: the same thread hashes mapped memory normally again.
  Blake3 first_page;
  EXPECT_TRUE(blake3_update_mapped(first_page, p, 4096).ok());
  EXPECT_EQ(first_page.finalize_hex(), blake3_hex(content(len).substr(0, 4096)));
  ::munmap(p, len);
  ::close(fd);
}

TEST_F(Blake3Mapped, FileTruncatedByAnotherThreadWhileHashed) {
  const std::size_t len = 64 << 20;
  const std::string data = content(len);
  for (int round = 0; round < 4; ++round) {
    const std::string path = write("t" + std::to_string(round), data);
    std::atomic<bool> started{false};
    std::thread cutter([&] {
      while (!started.load()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
      ASSERT_EQ(::truncate(path.c_str(), 1000 * round), 0);
    });
    started = true;
    auto got = blake3_file_hex(path);
    cutter.join();
    // Whatever was seen, the process is alive and the digest is of some
    // content the file had: the whole, or what is left after the cut.
    ASSERT_TRUE(got.ok()) << got.error().full();
    EXPECT_TRUE(*got == blake3_hex(data) || *got == blake3_hex(data.substr(0, 1000 * round))) << round;
    fs::remove(path);
  }
}

TEST_F(Blake3Mapped, SigbusOutsideTheGuardStillKills) {
  const std::size_t len = 1 << 20;
  const std::string path = write("other", content(len));
  EXPECT_EXIT(
      {
        Blake3 h;
        const std::string small = "abc";
        (void)blake3_update_mapped(h, small.data(), small.size());  // the guard is installed
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        auto* p = static_cast<volatile const char*>(::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0));
        if (::truncate(path.c_str(), 0) != 0) std::_Exit(3);
        const char c = p[len / 2];  // a fault outside any guarded region
        std::_Exit(c == 0 ? 4 : 5);
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

}  // namespace
}  // namespace ostrel
