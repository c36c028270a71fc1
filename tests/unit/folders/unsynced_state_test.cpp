// A sub-path forgotten in a folder's state file before its copy is moved.
#include "folder_fixture.hpp"

#include "engine/state.hpp"
#include "src/folders/unsynced_state.hpp"

namespace folders_test {
namespace {

// Saves a state with files, folders and conflicts, has forget_in_state remove "Photos" from it,
// then loads the file again to see what is left in each of the three. It then checks that calls
// with nothing to remove succeed and leave the disk as it was.
TEST(ForgetInState, TheSubPathAndWhatIsBelowGoTheRestStays) {
  FolderFixture fx;
  auto whole = folder(fx.scratch.dir("Tout"));
  const auto config = config_with({whole});
  const fs::path path = fx.dir.path() / state_file_name(config.instance_id, whole.local.string(), "");
  const std::string hash(64, 'a');
  State state;
  // "Photos2/c.jpg" and "Photo" are near misses: a plain text prefix test would take
  // "Photos2/c.jpg" along with "Photos", so the match has to stop at a path separator.
  for (const char* rel : {"Photos/a.jpg", "Photos/2024/b.jpg", "Photos2/c.jpg", "Photo", "d.txt"})
    state.files[rel] = {hash, 1, 2};
  state.dirs = {"Photos", "Photos/2024", "Photos2"};
  state.conflicts = {{"Photos/a (conflit).jpg", "Photos/a.jpg"}, {"e (conflit).txt", "e.txt"}};
  ASSERT_TRUE(save_state(state, path).ok());

  ASSERT_TRUE(forget_in_state(config, whole, "Photos").ok());
  const State left = load_state(path);
  std::vector<std::string> files;
  for (const auto& [rel, base] : left.files) files.emplace_back(rel);
  EXPECT_EQ(files, (std::vector<std::string>{"Photo", "Photos2/c.jpg", "d.txt"}));
  EXPECT_EQ(left.dirs, (std::set<std::string>{"Photos2"}));
  EXPECT_EQ(left.conflicts, (std::map<std::string, std::string>{{"e (conflit).txt", "e.txt"}}));

  // Nothing to forget, or no state file at all: nothing written, no error.
  const auto written = fs::last_write_time(path);
  EXPECT_TRUE(forget_in_state(config, whole, "Photos").ok());
  // A rewrite with the same content would normally move this time.
  EXPECT_EQ(fs::last_write_time(path), written);
  auto other = folder(fx.scratch.dir("Autre"));
  EXPECT_TRUE(forget_in_state(config, other, "x").ok());
  EXPECT_FALSE(fs::exists(fx.dir.path() / state_file_name(config.instance_id, other.local.string(), "")));
}

}  // namespace
}  // namespace folders_test
