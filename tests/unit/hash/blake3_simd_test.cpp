// Every BLAKE3 kernel this machine can run against the portable one: the raw
// kernels on random blocks, counters that carry into the high word and any
// number of lanes; and the whole hasher on lengths around block, chunk, SIMD
// width, pass and subtree boundaries, fed whole, in even pieces and in uneven
// ones, and finally against b3sum.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hash/blake3.hpp"
#include "hash/blake3_impl.hpp"

// Forces each supported BLAKE3 implementation in turn and compares its results with the portable
// code, first kernel by kernel, then through the whole hasher, and at the end through files
// against the b3sum program. Inputs come from a seeded generator, so a failure repeats with the
// same bytes. A forced implementation stays in force after the call, so each test that forces one
// holds an ImplGuard. The variable declared here is handed to posix_spawnp so that b3sum gets this
// process's environment.
extern char** environ;

namespace ostrel {
namespace {

namespace fs = std::filesystem;
namespace bi = blake3_internal;

// On a machine with none of the three the list is empty, and the loops over it do nothing.
std::vector<Blake3Impl> simd_impls() {
  std::vector<Blake3Impl> out;
  for (Blake3Impl impl : {Blake3Impl::sse41, Blake3Impl::avx2, Blake3Impl::avx512})
    if (blake3_impl_supported(impl)) out.push_back(impl);
  return out;
}

// Restores the default choice after a test that forced one.
class ImplGuard {
 public:
  // Saves whatever is current at construction, so the guard has to stand before the first
  // blake3_set_impl of a test. The destructor also runs when an ASSERT leaves the test early.
  ImplGuard() : saved_(blake3_current_impl()) {}
  ~ImplGuard() { blake3_set_impl(saved_); }

 private:
  Blake3Impl saved_;
};

std::string random_bytes(std::size_t len, std::uint64_t seed) {
  std::string s(len, '\0');
  // The + 1 makes seed 0 start from 1: a xorshift generator that starts from zero gives only
  // zeros.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < len; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Feeds the input in pieces whose sizes are taken from the list in a cycle, the last one cut to
// what is left. With {17411, 1023, 1} and 33792 bytes the updates are 17411, 1023, 1 and then
// 15357. The list must not be empty, and a list of zeros alone would never end the loop.
std::string hash_in_pieces(const std::string& input, const std::vector<std::size_t>& pieces) {
  Blake3 h;
  std::size_t off = 0, k = 0;
  while (off < input.size()) {
    const std::size_t n = std::min(pieces[k++ % pieces.size()], input.size() - off);
    h.update(input.data() + off, n);
    off += n;
  }
  return h.finalize_hex();
}

// EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
const bi::Kernels& forced(Blake3Impl impl) {
  EXPECT_TRUE(blake3_set_impl(impl));
  return bi::active_kernels();
}

TEST(Blake3Kernels, SelectorReportsAndForcesForms) {
  ImplGuard guard;
  EXPECT_TRUE(blake3_impl_supported(Blake3Impl::portable));
  ASSERT_TRUE(blake3_set_impl(Blake3Impl::portable));
  EXPECT_EQ(blake3_current_impl(), Blake3Impl::portable);
  EXPECT_STREQ(blake3_impl_name(Blake3Impl::portable), "portable");
  for (Blake3Impl impl : simd_impls()) {
    ASSERT_TRUE(blake3_set_impl(impl));
    EXPECT_EQ(blake3_current_impl(), impl);
  }
#if defined(__x86_64__)
  // Every x86-64 processor this client targets has at least SSE4.1.
  EXPECT_TRUE(blake3_impl_supported(Blake3Impl::sse41));
#endif
}

TEST(Blake3Kernels, CompressMatchesPortable) {
  ImplGuard guard;
  // Holds 40 blocks of 64 bytes followed by 40 chaining values of 32 bytes, so the value for block
  // i starts at 2560 + 32 * i.
  const std::string data = random_bytes(64 * 40 + 32 * 40, 7);
  const std::uint32_t flag_sets[] = {0, bi::kChunkStart, bi::kChunkEnd, bi::kChunkStart | bi::kChunkEnd,
                                     bi::kParent, bi::kParent | bi::kRoot, bi::kChunkEnd | bi::kRoot};
  const std::uint64_t counters[] = {0, 1, 0xFFFFFFFFull, 0x100000000ull, 0x123456789ABCull};
  for (Blake3Impl impl : simd_impls()) {
    SCOPED_TRACE(blake3_impl_name(impl));
    const bi::Kernels& k = forced(impl);
    for (int i = 0; i < 40; ++i) {
      const auto* block = reinterpret_cast<const std::uint8_t*>(data.data()) + 64 * i;
      std::uint32_t cv[8];
      std::memcpy(cv, data.data() + 64 * 40 + 32 * i, sizeof cv);
      // Seven flag sets and five counters have no common factor, so the first 35 rounds already go
      // through every pair of them.
      const std::uint32_t flags = flag_sets[i % 7];
      const std::uint64_t counter = counters[i % 5];
      // Lengths are 64 or a value from 1 to 38. The kernels get all 64 bytes of the block either
      // way, and those past block_len are random here, not zero.
      const std::uint32_t block_len = static_cast<std::uint32_t>(i % 3 == 0 ? 64 : i);
      // All 16 output words are compared, not only the eight that make up a chaining value.
      std::uint32_t want[16], got[16];
      bi::compress_portable(cv, block, counter, block_len, flags, want);
      k.compress(cv, block, counter, block_len, flags, got);
      for (int w = 0; w < 16; ++w) EXPECT_EQ(got[w], want[w]) << "block " << i << " word " << w;
    }
  }
}

TEST(Blake3Kernels, HashManyMatchesPortableForAnyLaneCount) {
  ImplGuard guard;
  // 37 is 2 * 16 + 5, 4 * 8 + 5 and 9 * 4 + 1, so groups of 16, 8 or 4 lanes all leave a remainder
  // to handle.
  constexpr std::size_t kMaxLanes = 37;
  const std::string data = random_bytes(kMaxLanes * 1024, 11);
  const auto* base = reinterpret_cast<const std::uint8_t*>(data.data());
  // One call shape for hash_many: lane i starts at i * stride and is blocks * 64 bytes long. With
  // per_lane the counter goes up by one from lane to lane, otherwise all lanes share it. first and
  // last are extra flags for the first and last block of a lane.
  struct Case {
    std::size_t stride, blocks;
    std::uint64_t counter;
    bool per_lane;
    std::uint32_t flags, first, last;
  };
  // From 0xFFFFFFF5, lane 11 is the first whose counter reaches 2^32. In the next case the low
  // word is all ones, so lane 1 already carries.
  const Case cases[] = {
      {1024, 16, 0, true, 0, bi::kChunkStart, bi::kChunkEnd},
      // Lanes whose counter crosses 2^32 carry into the high word.
      {1024, 16, 0xFFFFFFF5ull, true, 0, bi::kChunkStart, bi::kChunkEnd},
      {1024, 3, 0x7FFFFFFFFFull, true, 0, bi::kChunkStart, 0},
      {64, 1, 0, false, bi::kParent, 0, 0},
      {96, 1, 42, false, bi::kParent, 0, 0},
  };
  for (Blake3Impl impl : simd_impls()) {
    SCOPED_TRACE(blake3_impl_name(impl));
    const bi::Kernels& k = forced(impl);
    for (const Case& c : cases) {
      // The last lane starts at (lanes - 1) * stride and must end inside data; for 37 lanes of
      // 1024 bytes it ends exactly at the end.
      for (std::size_t lanes = 1; lanes <= kMaxLanes && (lanes - 1) * c.stride + 64 * c.blocks <= data.size();
           ++lanes) {
        // The 0xAA filling makes a lane that the kernel never wrote stand out.
        std::vector<std::uint8_t> want(32 * lanes), got(32 * lanes, 0xAA);
        bi::hash_many_portable(base, c.stride, lanes, c.blocks, c.counter, c.per_lane, c.flags, c.first,
                               c.last, want.data());
        k.hash_many(base, c.stride, lanes, c.blocks, c.counter, c.per_lane, c.flags, c.first, c.last,
                    got.data());
        EXPECT_EQ(got, want) << "stride " << c.stride << " counter " << c.counter << " lanes " << lanes;
      }
    }
  }
}

TEST(Blake3Kernels, ParentsReduceInPlace) {
  ImplGuard guard;
  const std::string data = random_bytes(64 * 35, 5);
  for (Blake3Impl impl : simd_impls()) {
    SCOPED_TRACE(blake3_impl_name(impl));
    const bi::Kernels& k = forced(impl);
    std::vector<std::uint8_t> want(32 * 35);
    bi::hash_many_portable(reinterpret_cast<const std::uint8_t*>(data.data()), 64, 35, 1, 0, false,
                           bi::kParent, 0, 0, want.data());
    std::vector<std::uint8_t> buf(data.begin(), data.end());
    // Input and output are the same buffer. Lane i reads 64 bytes at 64 * i and writes 32 at 32 *
    // i, so a group of lanes must be read in full before its results are stored: with four lanes,
    // results 0 to 3 overwrite the inputs of lanes 0 and 1.
    k.hash_many(buf.data(), 64, 35, 1, 0, false, bi::kParent, 0, 0, buf.data());
    // Only the first 1120 of the 2240 bytes hold results; the rest is old input.
    EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin()));
  }
}

// Lengths in chunks (plus a few bytes) around the lane widths, the 512-chunk
// pass of whole chunks and the 512 KiB read of blake3_file_hex.
const std::vector<std::size_t> kLengths = {
    0,          1,          64,          1023,         1024,         1025,        2048,
    3 * 1024,   4 * 1024,   4 * 1024 + 1, 5 * 1024 - 1, 7 * 1024 + 9, 8 * 1024,    8 * 1024 + 1,
    15 * 1024,  16 * 1024,  16 * 1024 + 1, 17 * 1024,   31 * 1024 + 5, 33 * 1024,  100 * 1024 + 3,
    255 * 1024, 256 * 1024, 256 * 1024 + 1, 257 * 1024 + 64, 511 * 1024 + 1, 512 * 1024,
    513 * 1024 + 1, 1 << 20, (1 << 20) + 1,
    (1 << 20) + 3 * 1024 + 5, 3 * (1 << 20) + 12345};

const std::vector<std::vector<std::size_t>> kPieceSets = {
    {512 * 1024},                   // reads of blake3_file_hex
    {1 << 20},
    {1024},                         // one chunk at a time
    {17 * 1024 + 3, 1023, 1},       // chunk runs that start off the chunk boundary
    {4097, 63, 64 * 1024, 65, 700}, // mixed
    {3 * 1024, 5 * 1024, 13 * 1024, 129 * 1024},  // chunk-aligned runs of odd lengths
};

TEST(Blake3Kernels, HasherMatchesPortableOnLengthsAndPieces) {
  ImplGuard guard;
  for (std::size_t len : kLengths) {
    SCOPED_TRACE("length " + std::to_string(len));
    const std::string input = random_bytes(len, len);
    ASSERT_TRUE(blake3_set_impl(Blake3Impl::portable));
    const std::string want = blake3_hex(input);
    for (Blake3Impl impl : simd_impls()) {
      SCOPED_TRACE(blake3_impl_name(impl));
      ASSERT_TRUE(blake3_set_impl(impl));
      EXPECT_EQ(blake3_hex(input), want);
      for (const auto& pieces : kPieceSets) EXPECT_EQ(hash_in_pieces(input, pieces), want) << pieces[0];
    }
  }
}

TEST(Blake3Kernels, RandomPieceSizesMatchPortable) {
  ImplGuard guard;
  const std::string input = random_bytes(2 * (1 << 20) + 777, 99);
  ASSERT_TRUE(blake3_set_impl(Blake3Impl::portable));
  const std::string want = blake3_hex(input);
  for (Blake3Impl impl : simd_impls()) {
    SCOPED_TRACE(blake3_impl_name(impl));
    ASSERT_TRUE(blake3_set_impl(impl));
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
      std::vector<std::size_t> pieces;
      std::uint64_t x = seed;
      for (int i = 0; i < 64; ++i) {
        // The top four bits choose the span, 0 to 3 out of 16 giving the wide one, and the bits
        // from 33 up choose the size. The low bits are left out because they repeat quickly: bit 0
        // just alternates.
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        // Mostly small, sometimes tens of chunks.
        const std::size_t span = (x >> 60) < 4 ? 80 * 1024 : 3000;
        // The 1 + keeps out empty pieces, which would not move hash_in_pieces forward.
        pieces.push_back(1 + (x >> 33) % span);
      }
      EXPECT_EQ(hash_in_pieces(input, pieces), want) << "seed " << seed;
    }
  }
}

class Blake3KernelFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it must be writable and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/ostrel-b3simd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // b3sum's digest of path, run without a shell.
  static std::string b3sum(const std::string& path) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    // argv takes pointers to non-const characters, so the arguments live in strings that last
    // beyond the spawn.
    std::string a0 = "b3sum", a1 = "--no-names", a2 = path;
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    pid_t pid;
    const int rc = posix_spawnp(&pid, "b3sum", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end has to go before the read loop, or read would never report the end of
    // the output.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    // Checked only after both descriptors are closed. When the spawn failed there is no child, so
    // pid must not be waited for.
    if (rc != 0) return "spawn failed";
    int status = 0;
    waitpid(pid, &status, 0);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  fs::path dir_;
};

TEST_F(Blake3KernelFiles, EveryFormMatchesB3sumThroughFiles) {
  ImplGuard guard;
  for (std::size_t len : {std::size_t{0}, std::size_t{1025}, std::size_t{16 * 1024 + 1},
                          std::size_t{(1 << 20)}, std::size_t{(1 << 20) + 1},
                          std::size_t{4 * (1 << 20) + 1000}}) {
    SCOPED_TRACE("length " + std::to_string(len));
    const std::string path = (dir_ / ("in-" + std::to_string(len))).string();
    const std::string input = random_bytes(len, len + 3);
    std::ofstream(path, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
    const std::string want = b3sum(path);
    // A digest is 64 hex digits, so the error texts of b3sum() and the empty output of a failed
    // run stop here.
    ASSERT_EQ(want.size(), 64u) << want;
    std::vector<Blake3Impl> all = simd_impls();
    // The portable form is the reference elsewhere in these tests, so here it is checked against
    // b3sum as well.
    all.insert(all.begin(), Blake3Impl::portable);
    for (Blake3Impl impl : all) {
      SCOPED_TRACE(blake3_impl_name(impl));
      ASSERT_TRUE(blake3_set_impl(impl));
      auto got = blake3_file_hex(path);
      ASSERT_TRUE(got.ok()) << got.error().full();
      EXPECT_EQ(*got, want);
    }
  }
}

}  // namespace
}  // namespace ostrel
