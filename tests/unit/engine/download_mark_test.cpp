// The mark of a download counts only for the path and the hash it was made
// for, and a file without it is nobody's download.
#include "engine/download_mark.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "test_tree.hpp"

namespace ostrel {
namespace {

TEST(DownloadMark, CountsOnlyForItsPathAndHash) {
  test::TempDir tmp;
  const std::string hash(64, 'a');
  const std::string file = (tmp.path() / "f").string();
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(carries_download_mark(fd, "d3", hash));  // not marked yet
  mark_download(fd, "d3", hash);
  struct Case {
    const char* rel;
    std::string hash;
    bool counts;
  } cases[] = {
      {"d3", hash, true},
      {"d3", std::string(64, 'b'), false},
      {"d4", hash, false},
      {"d", hash, false},
      {"d3/f.txt", hash, false},
      {"", hash, false},
      {"d3", hash.substr(1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(carries_download_mark(fd, c.rel, c.hash), c.counts) << c.rel << " " << c.hash;
  // Read back through another descriptor of the same file.
  const int again = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(again, 0);
  EXPECT_TRUE(carries_download_mark(again, "d3", hash));
  ::close(again);
  ::close(fd);
}

}  // namespace
}  // namespace ostrel
