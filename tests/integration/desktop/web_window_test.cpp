// The window `web` signed in through a hand-off code, the grant of the
// server's pages, and the browser opener, against the local test server.
#include "host_fixture.hpp"

#include "server/test_server.hpp"
#include "src/desktop/desktop_registry.hpp"
#include "src/desktop/mirror_view.hpp"
#include "src/desktop/web_window.hpp"
#include "src/folders/folder_registry.hpp"
#include "src/lib/view.hpp"

namespace desktop_it {
namespace {

using namespace host_test;
namespace ts = ostrel::test_server;
using namespace std::chrono_literals;

struct WebFixture : HostFixture {
  fs::path data = dir.path() / "srv";
  ts::TestServer server{options()};
  ts::ServerOptions options() {
    ts::ServerOptions o;
    o.data_dir = data.string();
    o.users = {{"alice", "secret"}};
    return o;
  }
  explicit WebFixture(const Clock* clock = nullptr) : HostFixture(false, {"ostrel-desktop"}, clock) {
    register_folder_commands(*bodies);
    register_desktop_commands(*bodies);
    install_desktop_services(*desktop);
    EXPECT_TRUE(start().ok());
  }
  ClientConfig signed_in(std::string server_address = {}) {
    std::string device;
    auto token = server.sign_in("alice", "poste-test", &device);
    EXPECT_TRUE(token.ok());
    auto c = config_with({folder(dir.path() / "Ostrel", "f")});
    c.server = server_address.empty() ? server.base_url() : server_address;
    c.token = token ? *token : "";
    c.device_id = device;
    c.instance_id = server.instance_id();
    save(c);
    return c;
  }
  shell::MemoryWindow::PageReply call(shell::MemoryWindow& w, const std::string& cmd, const ojson& args = ojson::object()) {
    return w.page_invoke(cmd, args.dump()).get();
  }
  shell::MemoryWindow::PageReply call(const std::string& cmd, const ojson& args = ojson::object()) {
    return call(*app->memory_window("main"), cmd, args);
  }
  std::shared_ptr<shell::MemoryWindow> web() { return app->memory_window("web"); }
  int handoff_requests() {
    int n = 0;
    for (const auto& r : server.requests()) n += r.path == "/api/auth/handoff" && r.method == "POST";
    return n;
  }
  static std::string text(const shell::MemoryWindow::PageReply& r) { return ojson::parse(r.json).get<std::string>(); }
};

std::string not_allowed(const std::string& cmd) { return "Command " + cmd + " not allowed by ACL"; }

TEST(WebWindow, OpensSignedInOnTheAskedPage) {
  WebFixture fx;
  fx.signed_in(fx.server.base_url() + "/");
  auto r = fx.call("open_mirror");
  ASSERT_TRUE(r.ok) << r.json;
  auto w = fx.web();
  ASSERT_TRUE(w);
  auto codes = fx.server.handoff_codes();
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(w->url(), fx.server.base_url() + "/auth/handoff?code=" + codes[0] + "&next=/files/%3Fview%3Dmirror");
  const auto& c = w->config();
  EXPECT_TRUE(c.external);
  EXPECT_EQ(c.title, "Explorateur — Ostrel");
  EXPECT_EQ(c.width, 1200);
  EXPECT_EQ(c.height, 800);
  EXPECT_EQ(c.min_width, 720);
  EXPECT_EQ(c.min_height, 480);
  EXPECT_EQ(c.init_scripts, std::vector<std::string>{theme_init_script("system")});
  EXPECT_TRUE(c.on_download);
  EXPECT_TRUE(w->is_visible());
}

TEST(WebWindow, AnOpenWindowIsBroughtForwardWithoutARequest) {
  WebFixture fx;
  const ClientConfig signed_in = fx.signed_in();
  ASSERT_TRUE(fx.call("open_web").ok);
  auto w = fx.web();
  ASSERT_TRUE(w);
  w->navigate(fx.server.base_url() + "/files/?path=Docs");
  (void)w->hide();
  w->minimize();
  fx.dir.write("client.json", "plus lisible");  // not even read any more
  ASSERT_TRUE(fx.call("open_web").ok);
  EXPECT_TRUE(w->is_visible());
  EXPECT_FALSE(w->is_minimized());
  EXPECT_TRUE(w->is_focused());
  EXPECT_EQ(w->url(), fx.server.base_url() + "/files/?path=Docs");
  EXPECT_EQ(fx.handoff_requests(), 1);
  // The folder opener sends the open window to its page first, below the
  // configured server's address.
  save(signed_in);
  ASSERT_TRUE(fx.call("open_remote", {{"path", "docs/2024/report.pdf"}, {"isDir", false}}).ok);
  ASSERT_FALSE(w->loaded_pages().empty());
  EXPECT_EQ(w->loaded_pages().back(), fx.server.base_url() + "/files/?path=docs/2024");
  EXPECT_EQ(fx.handoff_requests(), 1);
}

// A server address with a path of its own (the server's web interface below
// "/sub"): the openers send the open window to pages below that path.
TEST(WebWindow, TheOpenersKeepThePathOfTheServerAddress) {
  WebFixture fx;
  fx.signed_in(fx.server.base_url() + "/sub/");
  shell::WindowOptions o;
  o.label = "web";
  o.url = fx.server.base_url() + "/sub/files/";
  o.external = true;
  ASSERT_TRUE(fx.app->create_window(std::move(o)).ok());
  auto w = fx.web();
  ASSERT_TRUE(fx.call("open_remote", {{"path", "docs/a.txt"}, {"isDir", false}}).ok);
  ASSERT_TRUE(fx.call("open_admin").ok);
  EXPECT_EQ(w->loaded_pages(), (std::vector<std::string>{fx.server.base_url() + "/sub/files/?path=docs",
                                                          fx.server.base_url() + "/sub/admin/"}));
  EXPECT_EQ(fx.handoff_requests(), 0);
}

TEST(WebWindow, NoConfigurationOrARefusedHandOffOpensNothing) {
  WebFixture fx;
  EXPECT_EQ(WebFixture::text(fx.call("open_web")), "ce poste n'est pas connecté");
  EXPECT_EQ(WebFixture::text(fx.call("open_browser")), "ce poste n'est pas connecté");
  fx.signed_in();
  ts::Fault refuse;
  refuse.path = "/api/auth/handoff";
  refuse.refuse_token = true;
  refuse.times = 2;
  fx.server.add_fault(refuse);
  auto r = fx.call("open_admin");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(WebFixture::text(r).find("HTTP 401"), std::string::npos) << r.json;
  EXPECT_FALSE(fx.web());
  // The browser still opens, on the server's own page without a code.
  ASSERT_TRUE(fx.call("open_browser").ok);
  auto& opener = static_cast<shell::MemoryOpener&>(fx.app->opener());
  ASSERT_EQ(opener.actions().size(), 1u);
  EXPECT_EQ(opener.actions()[0].target, fx.server.base_url() + "/files/");
  // With the server willing again: signed in through a code, and the window opens.
  ASSERT_TRUE(fx.call("open_browser").ok);
  auto codes = fx.server.handoff_codes();
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(opener.actions()[1].target, fx.server.base_url() + "/auth/handoff?code=" + codes[0] + "&next=/files/");
  ASSERT_TRUE(fx.call("open_remote", {{"path", "a b"}, {"isDir", true}}).ok);
  ASSERT_TRUE(fx.web());
  EXPECT_NE(fx.web()->url().find("&next=/files/%3Fpath%3Da%2520b"), std::string::npos) << fx.web()->url();
}

TEST(WebWindow, TheServersPagesMayCallTheEightCommandsAndNothingElse) {
  WebFixture fx;
  fx.signed_in();
  ASSERT_TRUE(fx.call("open_web").ok);
  auto w = fx.web();
  ASSERT_TRUE(w);
  w->navigate(fx.server.base_url() + "/files/");
  for (const auto& cmd : web_window_commands()) {
    auto r = fx.call(*w, cmd);
    EXPECT_NE(r.json, ojson(not_allowed(cmd)).dump()) << cmd;
  }
  for (const std::string cmd : {"login", "get_view", "open_web", "logout", "add_folder"})
    EXPECT_EQ(WebFixture::text(fx.call(*w, cmd)), not_allowed(cmd)) << cmd;
  // Another origin shown in the same window gets nothing (same host, other port).
  w->navigate("http://127.0.0.1:9/files/");
  EXPECT_EQ(WebFixture::text(fx.call(*w, "sync_now")), not_allowed("sync_now"));
}

TEST(WebWindow, AFormerServersPagesGetNothingAfterAChangeOfServer) {
  WebFixture fx;
  fx.signed_in();
  ASSERT_TRUE(fx.call("open_web").ok);
  auto w = fx.web();
  w->navigate(fx.server.base_url() + "/files/");
  EXPECT_TRUE(fx.call(*w, "sync_now").ok);
  // Signed in elsewhere: the earlier grant stays in the table but serves nothing.
  fx.signed_in("http://localhost:" + std::to_string(fx.server.port()));
  EXPECT_EQ(WebFixture::text(fx.call(*w, "sync_now")), not_allowed("sync_now"));
  // The settings page keeps its commands.
  EXPECT_TRUE(fx.call("sync_now").ok);
}

TEST(WebWindow, MessagesWithoutTheTopFramesKeyAreDropped) {
  WebFixture fx;
  fx.signed_in();
  ASSERT_TRUE(fx.call("open_web").ok);
  auto w = fx.web();
  w->navigate(fx.server.base_url() + "/files/");
  ASSERT_TRUE(fx.call("sync_now").ok);  // starts the engines
  ASSERT_TRUE(eventually([&] { return fx.engines.running_total() == 1; }));
  auto sync_messages = [&] {
    std::lock_guard lk(fx.engines.mu);
    return fx.engines.messages.size();
  };
  const auto before = sync_messages();
  // What a cross-origin frame inside the granted page posts: the shell reports
  // it with the top page's address, but it cannot know the top frame's key.
  for (const char* m : {R"({"kind":"invoke","id":1,"cmd":"sync_now","args":{}})",
                        R"({"kind":"invoke","id":2,"cmd":"sync_now","args":{},"key":"guess"})",
                        R"({"kind":"invoke","id":3,"cmd":"sync_now","args":{},"key":null})"})
    w->page_post(m);
  // The top frame's own call goes through, after the frame's (one UI thread, in order).
  ASSERT_TRUE(fx.call(*w, "sync_now").ok);
  EXPECT_TRUE(eventually([&] { return sync_messages() == before + 1; }));
  fx.app->run_ui_sync([] {});
  EXPECT_EQ(sync_messages(), before + 1);
}

TEST(MirrorView, TheProbeRunsEightSecondsAfterEachOpening) {
  ManualClock clock;
  WebFixture fx(&clock);
  ::setenv("OSTREL_DIAG", "", 1);
  // Without configuration the opening fails; the probe finds no window.
  EXPECT_EQ(WebFixture::text(fx.call("open_mirror")), "ce poste n'est pas connecté");
  clock.advance(8s);
  fx.signed_in();
  ASSERT_TRUE(fx.call("open_mirror").ok);
  auto w = fx.web();
  ASSERT_TRUE(w);
  clock.advance(7s);
  fx.app->run_ui_sync([] {});
  EXPECT_TRUE(w->evaluated_scripts().empty());
  clock.advance(1s);
  EXPECT_TRUE(eventually([&] { return w->evaluated_scripts() == std::vector<std::string>{diag_probe_script()}; }));
  // A second opening sends the open window to the mirror page, then probes again.
  ASSERT_TRUE(fx.call("open_mirror").ok);
  clock.advance(8s);
  EXPECT_TRUE(eventually([&] { return w->evaluated_scripts().size() == 2; }));
  EXPECT_EQ(w->loaded_pages(), std::vector<std::string>{fx.server.base_url() + "/files/?view=mirror"});
  ::unsetenv("OSTREL_DIAG");
}

}  // namespace
}  // namespace desktop_it

namespace desktop_it {
namespace {

TEST(Downloads, FreeNameInTheDownloadsFolderAndANoticeOnlyOnSuccess) {
  WebFixture fx;
  const fs::path home = fx.dir.path() / "home";
  fs::create_directories(home / "Downloads");
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  fx.signed_in();
  ASSERT_TRUE(fx.call("open_web").ok);
  ::setenv("HOME", saved_home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  auto hook = fx.web()->config().on_download;
  ASSERT_TRUE(hook);
  std::ofstream(home / "Downloads" / "rapport.pdf") << "x";

  shell::DownloadEvent requested{shell::DownloadEvent::Kind::Requested, fx.server.base_url() + "/api/files/rapport.pdf",
                                 "rapport.pdf", false};
  EXPECT_TRUE(hook(requested));
  EXPECT_EQ(requested.destination, (home / "Downloads" / "rapport (2).pdf").string());
  EXPECT_TRUE(requested.reserved);
  EXPECT_TRUE(fs::exists(requested.destination));

  // A failed download removes the file made for it, and only that one.
  shell::DownloadEvent failed{shell::DownloadEvent::Kind::Finished, "", requested.destination, false};
  EXPECT_TRUE(hook(failed));
  EXPECT_FALSE(fs::exists(requested.destination));
  EXPECT_TRUE(fs::exists(home / "Downloads" / "rapport.pdf"));
  EXPECT_TRUE(fx.notifier->shown().empty());
  shell::DownloadEvent done{shell::DownloadEvent::Kind::Finished, "", requested.destination, true};
  EXPECT_TRUE(hook(done));
  ASSERT_EQ(fx.notifier->shown().size(), 1u);
  EXPECT_EQ(fx.notifier->shown()[0].title, "Téléchargement terminé");
  EXPECT_EQ(fx.notifier->shown()[0].body, "Le fichier est dans votre dossier Téléchargements.");
  // The folder gone: no name can be had, the download is refused and the user told why.
  fs::remove_all(home / "Downloads");
  shell::DownloadEvent nowhere{shell::DownloadEvent::Kind::Requested, "", "rapport.pdf", false};
  EXPECT_FALSE(hook(nowhere));
  EXPECT_FALSE(nowhere.reserved);
  ASSERT_EQ(fx.notifier->shown().size(), 2u);
  EXPECT_EQ(fx.notifier->shown()[1].title, "Téléchargement impossible");
  EXPECT_EQ(fx.notifier->shown()[1].body.rfind("impossible de créer rapport.pdf dans le dossier des téléchargements : ", 0),
            0u) << fx.notifier->shown()[1].body;
  fx.dir.write("app.json", R"({"show_in_dock":true,"notifications":false,"auto_update":true,"theme":"system"})");
  EXPECT_TRUE(hook(done));
  EXPECT_EQ(fx.notifier->shown().size(), 2u);
}

}  // namespace
}  // namespace desktop_it
