// A later launch: which rule applies, and the path found in a link.
#include "host_fixture.hpp"

#include "src/lib/second_launch.hpp"

namespace host_test {
namespace {

// An empty string and nullopt are different results here: a `path` key without a value gives "",
// while a missing key, another scheme or text that is no URL gives nullopt.
TEST(ShareLink, PathQuery) {
  struct Case {
    std::string link;
    std::optional<std::string> path;
  };
  // Values are decoded as form data: `%2F` becomes `/` and `+` a space. The first `path` wins, so
  // `path=a+b&path=c` gives `a b`. The scheme is matched without case, and the key is decoded
  // before it is compared, so `%70ath` counts as `path`.
  const std::vector<Case> cases = {
      {"ostrel://share?path=%2Fhome%2Fa%20b", "/home/a b"},
      {"ostrel://share?path=a+b&path=c", "a b"},
      {"OSTREL://x?path=p", "p"},
      {"ostrel://x?%70ath=q", "q"},
      {"ostrel://x?path=", ""},
      {"ostrel://x?path", ""},
      {"ostrel://x?other=1", std::nullopt},
      {"ostrel://x", std::nullopt},
      {"https://x?path=p", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(share_path_from_link(c.link), c.path) << c.link;
}

struct Launch : HostFixture {
  std::atomic<int> mirrors{0};
  Launch() {
    // Replaces the mirror task with a counter, so a row can tell whether that rule was chosen.
    desktop->services.mirror_launch_task = [this](AppHandle) { return count_run(&mirrors); };
    EXPECT_TRUE(start().ok());
  }
  bool main_visible() {
    bool v = false;
    app->run_ui_sync([&] { v = app->memory_window("main")->is_visible(); });
    return v;
  }
};

TEST(SecondLaunch, RuleTable) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shared;
    int mirrors;
    bool shown;
  };
  // The rules are tried in order: `--share` with a value, a link with a path, `--mirror`, then
  // showing the window. `--share` takes the next argument whatever it looks like, so `--mirror`
  // after it becomes the file `/--mirror`. A link's path is not joined to the folder: `y` stays
  // `y`.
  const std::vector<Case> cases = {
      {{"p"}, {}, 0, true},
      {{}, {}, 0, true},
      {{"p", "--share", "/x", "--mirror", "ostrel://s?path=y"}, {"/x"}, 0, false},
      {{"p", "--share"}, {}, 0, true},
      {{"p", "--share", "--mirror"}, {"/--mirror"}, 0, false},
      {{"p", "ostrel://s?path=y", "--mirror"}, {"y"}, 0, false},
      {{"p", "ostrel://s"}, {}, 0, true},
      {{"p", "--mirror"}, {}, 1, false},
      {{"p", "--Mirror", "--share=x"}, {}, 0, true},
      {{"p", "extra", "ostrel://s?path=%20z"}, {" z"}, 0, false},
  };
  for (const auto& c : cases) {
    // A new host for each row: shared paths, the mirror count and the window's visibility would
    // otherwise carry over.
    Launch fx;
    on_second_instance(fx.desktop, shell::LaunchMessage{c.args, "/"});
    EXPECT_EQ(fx.shared_paths(), c.shared) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(eventually([&] { return fx.mirrors == c.mirrors; }));
    EXPECT_EQ(fx.main_visible(), c.shown) << ::testing::PrintToString(c.args);
  }
}

// A relative path is the later launch's: taken from the folder it ran in.
TEST(SecondLaunch, RelativeSharePathsFromTheLaunchFolder) {
  struct Case {
    std::string path, cwd, shared;
  };
  // The folder is put in front without normalising, so `..` stays in the result. An absolute path
  // ignores the folder, and an empty folder leaves the path relative.
  const std::vector<Case> cases = {
      {"report.txt", "/L/docs", "/L/docs/report.txt"},
      {"../report.txt", "/L/docs", "/L/docs/../report.txt"},
      {"/abs/report.txt", "/L/docs", "/abs/report.txt"},
      {"report.txt", "", "report.txt"},
  };
  for (const auto& c : cases) {
    Launch fx;
    on_second_instance(fx.desktop, shell::LaunchMessage{{"p", "--share", c.path}, c.cwd});
    EXPECT_EQ(fx.shared_paths(), std::vector<std::string>{c.shared}) << c.path << " in " << c.cwd;
  }
}

// A later launch whose only argument is a link reaches the deep-link listener
// and the later-launch rules: the item is shared once. A second launch handed
// over after it tells when the first one has been handled.
TEST(SecondLaunch, ALoneLinkIsSharedOnce) {
  // The process id keeps test runs going on at the same time out of each other's instance folder.
  const fs::path runtime = fs::temp_directory_path() / ("ostrel-si-link-" + std::to_string(::getpid()));
  fs::remove_all(runtime);
  fs::create_directories(runtime);
  {
    struct Primary : HostFixture {
      explicit Primary(const fs::path& dir) : HostFixture(true, {"ostrel-desktop", "--background"}, nullptr, dir) {
        EXPECT_TRUE(start().ok());
      }
    } fx(runtime);
    // Must come after the primary has started on the same folder and identifier; otherwise this
    // one would become the primary and have nobody to forward to.
    auto later = shell::SingleInstance::acquire(runtime, fx.app->context().config.identifier, nullptr);
    ASSERT_TRUE(later.ok());
    ASSERT_FALSE(later.value()->primary());
    ASSERT_TRUE(later.value()->forward({{"ostrel-desktop", "ostrel://share?path=%2Fx"}, "/"}).ok());
    ASSERT_TRUE(later.value()->forward({{"ostrel-desktop", "--share", "/y"}, "/"}).ok());
    // Waits for at least two, not exactly two: a link shared twice would give `/x`, `/x`, and the
    // exact comparison below would fail.
    ASSERT_TRUE(eventually([&] { return fx.shared_paths().size() >= 2; }));
    EXPECT_EQ(fx.shared_paths(), (std::vector<std::string>{"/x", "/y"}));
  }
  // Done after the inner block, once both instances that use the folder are destroyed.
  fs::remove_all(runtime);
}

// The listener takes a JSON array of URLs. Another scheme or a link without a path adds nothing,
// and a payload that is not JSON is ignored.
TEST(SecondLaunch, DeepLinkListenerSharesEachLinkPath) {
  Launch fx;
  on_deep_link_urls(fx.desktop, R"(["ostrel://a?path=one","https://b?path=no","ostrel://c"])");
  on_deep_link_urls(fx.desktop, "not json");
  EXPECT_EQ(fx.shared_paths(), (std::vector<std::string>{"one"}));
}

}  // namespace
}  // namespace host_test
