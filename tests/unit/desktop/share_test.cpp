// Sharing a local item: the mapping to the server's share page, and the share
// task on a started host (notifications, the window `web`, deep links).
#include "host_fixture.hpp"

#include "src/desktop/desktop_registry.hpp"
#include "src/desktop/share.hpp"
#include "src/desktop/web_window.hpp"
#include "src/lib/second_launch.hpp"

namespace desktop_test {
namespace {

using namespace host_test;

ResolvedPath canon(const std::string& p) { return {p, true}; }
ResolvedPath as_given(const std::string& p) { return {p, false}; }

std::string answer_text(const ShareAnswer& a) {
  if (const auto* page = std::get_if<SharePage>(&a)) return "page " + page->address;
  return "refused " + std::get<ShareRefusal>(a).message;
}

TEST(ShareMapping, Table) {
  const std::string not_in = std::string("refused ") + kShareNotInFolder;
  const std::string whole = std::string("refused ") + kShareWholeSpace;
  struct Case {
    const char* what;
    ResolvedPath item;
    std::vector<ShareRoot> roots;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"whole-space folder, file two levels down", canon("/srv/Travail/Ostrel/Clients/devis 2024.pdf"),
       {{canon("/srv/Travail/Ostrel"), ""}},
       "page /files/?path=Clients&share=Clients/devis%202024.pdf"},
      {"folder with a server path", canon("/srv/Clients/devis 2024.pdf"), {{canon("/srv/Clients"), "Clients"}},
       "page /files/?path=Clients&share=Clients/devis%202024.pdf"},
      {"root of a folder with a server path", canon("/srv/Projets"), {{canon("/srv/Projets"), "Projets"}},
       "page /files/?path=&share=Projets"},
      {"root of a whole-space folder", canon("/srv/Travail/Ostrel"), {{canon("/srv/Travail/Ostrel"), ""}}, whole},
      {"a sibling whose name starts like the root", canon("/home/u/Docs2/a.txt"), {{canon("/home/u/Docs"), "D"}},
       not_in},
      {"the parent of a root", canon("/home/u"), {{canon("/home/u/Docs"), "D"}}, not_in},
      {"no folder at all", canon("/home/u/a.txt"), {}, not_in},
      {"the first folder that holds it wins", canon("/a/b/c.txt"),
       {{canon("/x"), "X"}, {canon("/a"), "A"}, {canon("/a/b"), "B"}}, "page /files/?path=A/b&share=A/b/c.txt"},
      {"a deeper server path", canon("/r/sub/f.txt"), {{canon("/r"), "Equipe/Docs"}},
       "page /files/?path=Equipe/Docs/sub&share=Equipe/Docs/sub/f.txt"},
      {"names that would break the query are encoded", canon("/r/a&b=c?#d/é.txt"), {{canon("/r"), ""}},
       "page /files/?path=a%26b%3Dc%3F%23d&share=a%26b%3Dc%3F%23d/%C3%A9.txt"},
      {"a backslash is part of a name", canon("/r/a\\b.txt"), {{canon("/r"), "S"}},
       "page /files/?path=S&share=S/a%5Cb.txt"},
      {"a trailing separator on the root", canon("/r/x"), {{canon("/r/"), "S"}}, "page /files/?path=S&share=S/x"},
      // An item that could not be resolved (gone, say) never matches a resolved root...
      {"a path that no longer exists", as_given("/srv/Docs/gone.txt"), {{canon("/srv/Docs"), "D"}}, not_in},
      // ...and a resolved item never matches a root that could not be resolved.
      {"a root that could not be resolved", canon("/srv/Docs/a.txt"), {{as_given("/srv/Docs"), "D"}}, not_in},
      {"both as given", as_given("/srv/Docs/a.txt"), {{as_given("/srv/Docs"), "D"}},
       "page /files/?path=D&share=D/a.txt"},
      // Matched by its text, an item with "." or ".." components could read as
      // below a root it lies outside of: it is refused.
      {"an unresolved item climbing out of the root", as_given("/srv/Docs/../Outside/tax.pdf"),
       {{as_given("/srv/Docs"), "Docs"}}, not_in},
      {"an unresolved item ending in ..", as_given("/srv/Docs/sub/.."), {{as_given("/srv/Docs"), "Docs"}}, not_in},
      {"an unresolved item with a . component", as_given("/srv/Docs/./tax.pdf"), {{as_given("/srv/Docs"), "Docs"}},
       not_in},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_text(share_page_for(c.item, c.roots)), c.answer) << c.what;
}

// A started host with the desktop services, its configuration folder holding
// the synced folders Docs (server path "Docs") and Space (the whole space).
struct Sharing : HostFixture {
  fs::path docs = dir.path() / "Docs";
  fs::path space = dir.path() / "Space";
  Sharing() {
    install_desktop_services(*desktop);
    EXPECT_TRUE(start().ok());
    fs::create_directories(docs / "sub");
    fs::create_directories(space);
    fs::create_directories(dir.path() / "Docs2");
    std::ofstream(docs / "sub" / "note 1.txt") << "x";
    std::ofstream(dir.path() / "Docs2" / "a.txt") << "x";
    auto c = config_with({folder(docs, "d"), folder(space, "s")});
    c.folders[0].remote = "Docs";
    save(c);
  }
  std::vector<shell::MemoryNotifier::Shown> shown() { return notifier->shown(); }
  // Shares `path` and waits for its one notification.
  shell::MemoryNotifier::Shown refusal_for(const std::string& path) {
    const std::size_t before = shown().size();
    share_path(desktop, path);
    EXPECT_TRUE(eventually([&] { return shown().size() == before + 1; })) << path;
    auto all = shown();
    return all.size() > before ? all[before] : shell::MemoryNotifier::Shown{};
  }
  // A window `web` already open on some page of the server.
  std::shared_ptr<shell::MemoryWindow> open_web_on_some_page() {
    shell::WindowOptions o;
    o.label = std::string(kWebLabel);
    o.url = "http://127.0.0.1:9/files/?path=Ailleurs";
    o.external = true;
    o.visible = false;
    o.focus = false;
    EXPECT_TRUE(app->create_window(std::move(o)).ok());
    return app->memory_window(kWebLabel);
  }
  static std::size_t pages(const std::shared_ptr<shell::MemoryWindow>& w) { return w->loaded_pages().size(); }
};

TEST(ShareTask, EachRefusalIsNotifiedWithItsText) {
  Sharing fx;
  ::symlink((fx.dir.path() / "Docs2").c_str(), (fx.docs / "link-out").c_str());
  struct Case {
    fs::path path;
    const char* text;
  };
  const std::vector<Case> cases = {
      {fx.dir.path() / "Docs2" / "a.txt", kShareNotInFolder},
      {fx.docs / "sub" / "gone.txt", kShareNotInFolder},
      // Inside Docs by its text, but the link leads out of it.
      {fx.docs / "link-out" / "a.txt", kShareNotInFolder},
      {fx.space, kShareWholeSpace},
      {fx.space / "." / "", kShareWholeSpace},
  };
  for (const auto& c : cases) {
    auto n = fx.refusal_for(c.path.string());
    EXPECT_EQ(n.title, "Ostrel") << c.path;
    EXPECT_EQ(n.body, c.text) << c.path;
  }
  EXPECT_FALSE(fx.app->memory_window(kWebLabel));
}

TEST(ShareTask, WithoutAConfigurationAskToSignInFirst) {
  Sharing fx;
  fs::remove(fx.dir.path() / "client.json");
  auto n = fx.refusal_for((fx.docs / "sub" / "note 1.txt").string());
  EXPECT_EQ(n.title, "Ostrel");
  EXPECT_EQ(n.body, kShareNotSignedIn);
}

TEST(ShareTask, AnOpenWebWindowIsSentToTheSharePageAndBroughtForward) {
  Sharing fx;
  auto w = fx.open_web_on_some_page();
  ASSERT_TRUE(w);
  ASSERT_FALSE(w->is_visible());
  // Through a link into the folder: the canonical path decides.
  fs::create_directories(fx.dir.path() / "elsewhere");
  ::symlink((fx.docs / "sub").c_str(), (fx.dir.path() / "elsewhere" / "to-sub").c_str());
  share_path(fx.desktop, (fx.dir.path() / "elsewhere" / "to-sub" / "note 1.txt").string());
  ASSERT_TRUE(eventually([&] { return Sharing::pages(w) == 1; }));
  EXPECT_EQ(w->loaded_pages().back(), "http://127.0.0.1:9/files/?path=Docs/sub&share=Docs/sub/note%201.txt");
  EXPECT_TRUE(eventually([&] { return w->is_visible() && w->is_focused(); }));
  // The server (unreachable here) was never asked for a new sign-in, and nothing was reported.
  EXPECT_TRUE(fx.shown().empty());
  EXPECT_EQ(w->url(), "http://127.0.0.1:9/files/?path=Ailleurs");
}

TEST(ShareTask, TwoSharesStartedTogetherBothNavigate) {
  Sharing fx;
  auto w = fx.open_web_on_some_page();
  ASSERT_TRUE(w);
  share_path(fx.desktop, fx.docs.string());
  share_path(fx.desktop, (fx.docs / "sub").string());
  ASSERT_TRUE(eventually([&] { return Sharing::pages(w) == 2; }));
  auto s = w->loaded_pages();
  std::sort(s.begin(), s.end());
  EXPECT_EQ(s, (std::vector<std::string>{"http://127.0.0.1:9/files/?path=&share=Docs",
                                         "http://127.0.0.1:9/files/?path=Docs&share=Docs/sub"}));
}

// A server with a path of its own: the open window goes to the page below
// that path, not below the host's root.
TEST(ShareTask, AServerWithAPathKeepsItInTheAddress) {
  Sharing fx;
  auto c = config_with({folder(fx.docs, "d")});
  c.folders[0].remote = "Docs";
  c.server = "http://127.0.0.1:9/sub/";
  save(c);
  auto w = fx.open_web_on_some_page();
  ASSERT_TRUE(w);
  share_path(fx.desktop, (fx.docs / "sub").string());
  ASSERT_TRUE(eventually([&] { return Sharing::pages(w) == 1; }));
  EXPECT_EQ(w->loaded_pages().back(), "http://127.0.0.1:9/sub/files/?path=Docs&share=Docs/sub");
}

// A share that finds the window still on its hand-off page (another share's
// sign-in under way) waits until the window has left it, then shows its page.
TEST(ShareTask, AShareWaitsForTheWindowsSignIn) {
  Sharing fx;
  shell::WindowOptions o;
  o.label = std::string(kWebLabel);
  o.url = "http://127.0.0.1:9/auth/handoff?code=c&next=%2Ffiles%2F";
  o.external = true;
  ASSERT_TRUE(fx.app->create_window(std::move(o)).ok());
  auto w = fx.app->memory_window(kWebLabel);
  std::atomic<bool> done{false};
  spawn_detached(fx.desktop, [](AppHandle a, std::string path, std::atomic<bool>* done) -> Task<void> {
    co_await share_task(a, std::move(path));
    *done = true;
  }(fx.desktop, fx.docs.string(), &done));
  // Still signing in: the page waits (the share has not ended).
  fx.app->run_ui_sync([] {});
  EXPECT_EQ(Sharing::pages(w), 0u);
  EXPECT_FALSE(done);
  w->navigate("http://127.0.0.1:9/files/");
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  ASSERT_EQ(Sharing::pages(w), 1u);
  EXPECT_EQ(w->loaded_pages().back(), "http://127.0.0.1:9/files/?path=&share=Docs");
}

TEST(ShareTask, AWindowThatCannotBeOpenedReportsItsError) {
  Sharing fx;  // its server, 127.0.0.1:9, refuses connections
  Status direct = fx.runtime.block_on(open_web_window(fx.desktop, "/files/"));
  ASSERT_FALSE(direct);
  auto n = fx.refusal_for(fx.docs.string());
  EXPECT_EQ(n.title, "Ostrel");
  EXPECT_EQ(n.body, direct.error().message());
  EXPECT_FALSE(fx.app->memory_window(kWebLabel));
}

TEST(ShareTask, ADeepLinkWithAPathShares) {
  Sharing fx;
  auto w = fx.open_web_on_some_page();
  ASSERT_TRUE(w);
  std::string encoded;
  for (char c : (fx.docs / "sub" / "note 1.txt").string()) {
    if (c == '/') encoded += "%2F";
    else if (c == ' ') encoded += '+';
    else encoded += c;
  }
  on_deep_link_urls(fx.desktop, "[\"ostrel://share?path=" + encoded + "\"]");
  ASSERT_TRUE(eventually([&] { return Sharing::pages(w) == 1; }));
  EXPECT_EQ(w->loaded_pages().back(), "http://127.0.0.1:9/files/?path=Docs/sub&share=Docs/sub/note%201.txt");
}

}  // namespace
}  // namespace desktop_test
