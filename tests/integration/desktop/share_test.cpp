// Sharing against the local test server: the window `web` opened signed in on
// the item's share page, then sent to the next one without a new sign-in; and
// "--share" on the command line of a start.
#include "host_fixture.hpp"

#include <sstream>

#include "server/test_server.hpp"
#include "src/desktop/desktop_registry.hpp"
#include "src/desktop/share.hpp"
#include "src/desktop/web_window.hpp"

namespace desktop_it {
namespace {

using namespace host_test;
namespace ts = ostrel::test_server;

struct ShareFixture : HostFixture {
  fs::path data = dir.path() / "srv";
  ts::TestServer server{options()};
  fs::path docs = dir.path() / "Mes documents";
  ts::ServerOptions options() {
    ts::ServerOptions o;
    o.data_dir = data.string();
    o.users = {{"alice", "secret"}};
    return o;
  }
  // Signed in with one folder, Docs on the server; started with `args` and the
  // setup routine when `with_setup`.
  explicit ShareFixture(bool with_setup = false, std::vector<std::string> args = {"ostrel-desktop"})
      : HostFixture(with_setup, std::move(args)) {
    fs::create_directories(docs / "2024");
    std::ofstream(docs / "2024" / "devis n°1.pdf") << "x";
    std::string device;
    auto token = server.sign_in("alice", "poste-test", &device);
    EXPECT_TRUE(token.ok());
    auto c = config_with({folder(docs, "d")});
    c.folders[0].remote = "Docs";
    c.server = server.base_url();
    c.token = token ? *token : "";
    c.device_id = device;
    c.instance_id = server.instance_id();
    save(c);
    install_desktop_services(*desktop);
    EXPECT_TRUE(start().ok());
  }
  int handoff_requests() {
    int n = 0;
    for (const auto& r : server.requests()) n += r.path == "/api/auth/handoff" && r.method == "POST";
    return n;
  }
  std::shared_ptr<shell::MemoryWindow> web() { return app->memory_window(kWebLabel); }
};

constexpr const char* kFilePage = "/files/?path=Docs/2024&share=Docs/2024/devis%20n%C2%B01.pdf";

TEST(Share, OpensTheWebWindowSignedInOnTheSharePageThenOnlyNavigatesIt) {
  ShareFixture fx;
  share_path(fx.desktop, (fx.docs / "2024" / "devis n°1.pdf").string());
  ASSERT_TRUE(eventually([&] { return fx.web() != nullptr; }));
  auto w = fx.web();
  auto codes = fx.server.handoff_codes();
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(w->url(), fx.server.base_url() + "/auth/handoff?code=" + codes[0] + "&next=" + url_encode(kFilePage));
  EXPECT_TRUE(w->is_visible());

  // The window now open and signed in (the hand-off page has led it on): the
  // next share only sends it to its page.
  w->navigate(fx.server.base_url() + kFilePage);
  (void)w->hide();
  share_path(fx.desktop, fx.docs.string());
  ASSERT_TRUE(eventually([&] { return !w->loaded_pages().empty(); }));
  EXPECT_EQ(w->loaded_pages().back(), server_page_address(fx.server.base_url(), "/files/?path=&share=Docs"));
  EXPECT_TRUE(eventually([&] { return w->is_visible() && w->is_focused(); }));
  EXPECT_EQ(fx.handoff_requests(), 1);
  EXPECT_TRUE(fx.notifier->shown().empty());
}

// Two shares while no window is open (two items shared together from the
// file manager): the first opens the window signed in on its page, the second
// waits for that sign-in and then sends the window to its own page. One
// hand-off, and no failure of the framework ("a webview with label `web`
// already exists") reaches the user.
TEST(Share, TwoSharesAtOnceEachShowTheirPage) {
  ShareFixture fx;
  // The hand-offs are answered late: the second share waits for the first
  // opening instead of asking a code and creating the window again.
  ts::Fault slow;
  slow.method = "POST";
  slow.path = "/api/auth/handoff";
  slow.times = 2;
  slow.delay_ms = 400;
  fx.server.add_fault(slow);
  std::atomic<int> done{0};
  auto share = [&](std::string path) -> Task<void> {
    co_await share_task(fx.desktop, std::move(path));
    ++done;
  };
  const std::string file_page = kFilePage, docs_page = "/files/?path=&share=Docs";
  spawn_detached(fx.desktop, share((fx.docs / "2024" / "devis n°1.pdf").string()));
  spawn_detached(fx.desktop, share(fx.docs.string()));
  ASSERT_TRUE(eventually([&] { return fx.web() != nullptr && done == 1; }));
  auto w = fx.web();
  const std::string opened_on = w->url();
  const bool file_first = opened_on.ends_with("&next=" + url_encode(file_page));
  ASSERT_TRUE(file_first || opened_on.ends_with("&next=" + url_encode(docs_page))) << opened_on;
  // The hand-off page leads the window on: the sign-in is done.
  w->navigate(fx.server.base_url() + (file_first ? file_page : docs_page));
  ASSERT_TRUE(eventually([&] { return done == 2; }));
  ASSERT_FALSE(w->loaded_pages().empty());
  EXPECT_EQ(w->loaded_pages().back(), server_page_address(fx.server.base_url(), file_first ? docs_page : file_page));
  EXPECT_EQ(fx.handoff_requests(), 1);
  EXPECT_TRUE(w->is_visible());
  EXPECT_TRUE(fx.notifier->shown().empty()) << fx.notifier->shown()[0].body;
}

TEST(Share, AStartSharesThePathAfterShareAndWritesTheFileManagersEntries) {
  ShareFixture fx(true, {"ostrel-desktop", "--background", "--share", "/nowhere"});
  ASSERT_TRUE(eventually([&] { return fx.notifier->shown().size() == 1; }));
  EXPECT_EQ(fx.notifier->shown()[0].body, kShareNotInFolder);
  EXPECT_FALSE(fx.web());
  // The test's own data folder ($XDG_DATA_HOME) holds the entries of the running program.
  const fs::path kde = fx.dir.path() / "data" / "kio" / "servicemenus" / "ostrel-share.desktop";
  ASSERT_TRUE(eventually([&] { return fs::exists(kde); }));
  std::ifstream in(kde);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find(" --share %f\n"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace desktop_it
