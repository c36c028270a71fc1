// BLAKE3 against the b3sum tool on inputs around the block, chunk and tree
// boundaries, fed whole and in uneven pieces, and through blake3_file_hex.
#include "hash/blake3.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// Checks the hasher against two fixed digests and against the b3sum program, feeding the same
// input whole, in uneven pieces, byte by byte and from a file. The bytes are a counter modulo 251,
// which does not divide the block or chunk sizes, so neighbouring blocks and chunks differ: byte 0
// is 0, byte 64 is 64 and byte 1024 is 20. Further tests cover finalizing midway, empty updates
// and the errors for files that cannot be read.
std::string pattern_input(std::size_t len) {
  std::string s(len, '\0');
  for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

class Blake3Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-b3-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write_file(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
  }

  // Goes through a shell, so path must not hold a single quote. If b3sum is not installed popen
  // still succeeds and the result is an empty string, which the length check in the test catches.
  static std::string b3sum(const std::string& path) {
    const std::string cmd = "b3sum --no-names '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "popen failed";
    char line[128] = {};
    std::string out = fgets(line, sizeof line, p) ? std::string(line) : std::string();
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  fs::path dir_;
};

TEST(Blake3, KnownDigests) {
  EXPECT_EQ(blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(blake3_hex("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST_F(Blake3Files, MatchesB3sumWholeAndInPieces) {
  const std::vector<std::size_t> lengths = {0,     1,     63,    64,    65,         1023,
                                            1024,  1025,  2048,  2049,  3072,       65535,
                                            65536, 65537, 31744, 32769, 5 * 1048576 + 1234};
  // Piece sizes chosen to straddle block and chunk boundaries in every phase.
  const std::vector<std::size_t> pieces = {1, 7, 63, 64, 65, 1000, 1023, 1024, 1025, 4097, 3, 129};
  for (std::size_t len : lengths) {
    SCOPED_TRACE("length " + std::to_string(len));
    const std::string input = pattern_input(len);
    const std::string path = write_file("in-" + std::to_string(len), input);
    const std::string expected = b3sum(path);
    ASSERT_EQ(expected.size(), 64u);

    EXPECT_EQ(blake3_hex(input), expected);

    Blake3 h;
    std::size_t off = 0, k = 0;
    while (off < input.size()) {
      // The first pieces end at bytes 1, 8 and 71, so the third already crosses the first block
      // boundary.
      const std::size_t n = std::min(pieces[k++ % pieces.size()], input.size() - off);
      h.update(input.data() + off, n);
      off += n;
    }
    EXPECT_EQ(h.finalize_hex(), expected);

    Blake3 bytewise;
    // Lengths up to 65537 get one call per byte; the largest input would need over five million.
    if (len <= 65537)
      for (char c : input) bytewise.update(&c, 1);
    else
      bytewise.update(input);
    EXPECT_EQ(bytewise.finalize_hex(), expected);

    auto file = blake3_file_hex(path);
    ASSERT_TRUE(file.ok()) << file.error().full();
    EXPECT_EQ(*file, expected);
  }
}

// Finalizing must not change the running state: after the digest of the first 1024 bytes the same
// hasher takes the other 1976 and gives the digest of all 3000. Finalizing again without new data
// gives the same digest.
TEST(Blake3, FinalizeLeavesTheHasherUsable) {
  const std::string input = pattern_input(3000);
  Blake3 h;
  h.update(std::string_view(input).substr(0, 1024));
  EXPECT_EQ(h.finalize_hex(), blake3_hex(input.substr(0, 1024)));
  h.update(std::string_view(input).substr(1024));
  EXPECT_EQ(h.finalize_hex(), blake3_hex(input));
  const auto raw = h.finalize();
  EXPECT_EQ(hex_lower(raw), blake3_hex(input));
}

TEST(Blake3, EmptyUpdatesChangeNothing) {
  Blake3 h;
  h.update("", 0);
  h.update(std::string_view("ab"));
  // A null pointer is accepted as long as the length is zero.
  h.update(nullptr, 0);
  h.update(std::string_view("c"));
  EXPECT_EQ(h.finalize_hex(), blake3_hex("abc"));
}

TEST_F(Blake3Files, FileErrorsAreTheSystemsText) {
  auto missing = blake3_file_hex((dir_ / "absent").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  ASSERT_NE(missing.error().find<std::error_code>(), nullptr);
  EXPECT_EQ(missing.error().find<std::error_code>()->value(), ENOENT);

  // On Linux a directory can be opened for reading, and it is the read that gives EISDIR.
  auto folder = blake3_file_hex(dir_.string());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().find<std::error_code>()->value(), EISDIR);
}

}  // namespace
}  // namespace ostrel
