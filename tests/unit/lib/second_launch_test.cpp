// A later launch: which rule applies, and the path found in a link.
#include "host_fixture.hpp"

#include "src/lib/second_launch.hpp"

namespace host_test {
namespace {

TEST(ShareLink, PathQuery) {
  struct Case {
    std::string link;
    std::optional<std::string> path;
  };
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
  const std::vector<Case> cases = {
      {{"p"}, {}, 0, true},
      {{}, {}, 0, true},
      {{"p", "--share", "/x", "--mirror", "ostrel://s?path=y"}, {"/x"}, 0, false},
      {{"p", "--share"}, {}, 0, true},
      {{"p", "--share", "--mirror"}, {"--mirror"}, 0, false},
      {{"p", "ostrel://s?path=y", "--mirror"}, {"y"}, 0, false},
      {{"p", "ostrel://s"}, {}, 0, true},
      {{"p", "--mirror"}, {}, 1, false},
      {{"p", "--Mirror", "--share=x"}, {}, 0, true},
      {{"p", "extra", "ostrel://s?path=%20z"}, {" z"}, 0, false},
  };
  for (const auto& c : cases) {
    Launch fx;
    on_second_instance(fx.desktop, shell::LaunchMessage{c.args, "/"});
    EXPECT_EQ(fx.shared_paths(), c.shared) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(eventually([&] { return fx.mirrors == c.mirrors; }));
    EXPECT_EQ(fx.main_visible(), c.shown) << ::testing::PrintToString(c.args);
  }
}

TEST(SecondLaunch, DeepLinkListenerSharesEachLinkPath) {
  Launch fx;
  on_deep_link_urls(fx.desktop, R"(["ostrel://a?path=one","https://b?path=no","ostrel://c"])");
  on_deep_link_urls(fx.desktop, "not json");
  EXPECT_EQ(fx.shared_paths(), (std::vector<std::string>{"one"}));
}

}  // namespace
}  // namespace host_test
