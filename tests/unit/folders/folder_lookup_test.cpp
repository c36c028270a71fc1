// The synchronous folder commands, the folder lookup and the pickers.
#include "folder_fixture.hpp"

#include "src/folders/folder_lookup.hpp"
#include "src/folders/folder_pickers.hpp"

namespace folders_test {
namespace {

// Sends the folder commands through the fixture's bridge, with an opener and dialogs held in
// memory, and calls find_folder and local_stats_walk directly. A typical test saves a
// configuration, sends a command by name with JSON arguments, then checks the reply and what the
// opener or the dialogs recorded. The opener's record grows as long as the fixture lives: opened()
// turns all of it into (kind, target) pairs, and opened_since() gives the part after a count noted
// earlier. Until save() has run, folder lookups answer that this computer is not connected.
std::vector<std::pair<std::string, std::string>> opened(FolderFixture& fx) {
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& a : dynamic_cast<shell::MemoryOpener&>(fx.app->opener()).actions()) got.emplace_back(a.kind, a.target);
  return got;
}

TEST(FindFolder, OnlyFolderStandsInForAnyIdOtherwiseExactIds) {
  FolderFixture fx;
  EXPECT_EQ(find_folder(std::string("x")).error().message(), "ce poste n'est pas connecté");
  // A saved configuration without folders changes the error from "not connected" to "not found".
  save(config_with({}));
  EXPECT_EQ(find_folder(std::nullopt).error().message(), "dossier synchronisé introuvable");
  const fs::path a = fx.scratch.dir("A");
  save(config_with({folder(a, "aaa")}));
  for (auto id : {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"zzz"}}) {
    auto f = find_folder(id);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->id, "aaa");
  }
  // With a second folder the choice is no longer obvious, so a missing id is an error and a known
  // one must match exactly, case included.
  save(config_with({folder(a, "aaa"), folder(fx.scratch.dir("B"), "bbb")}));
  EXPECT_EQ(find_folder(std::string("bbb"))->id, "bbb");
  EXPECT_EQ(find_folder(std::string("BBB")).error().message(), "dossier synchronisé introuvable");
  EXPECT_EQ(find_folder(std::nullopt).error().message(), "dossier synchronisé introuvable");

  // This refusal must not reach the opener: the check below expects the later reveal as its one
  // recorded call.
  auto r = fx.call("open_folder");
  EXPECT_EQ(FolderFixture::text(r), "dossier synchronisé introuvable");
  r = fx.call("reveal_folder", {{"folder", "bbb"}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(opened(fx), (std::vector<std::pair<std::string, std::string>>{{"reveal", (fx.scratch.path() / "B").string()}}));
}

// The opener's calls as (kind, target), from the `from`-th on.
std::vector<std::pair<std::string, std::string>> opened_since(FolderFixture& fx, std::size_t from) {
  // The clamp keeps the start within the vector: a count past the end gives an empty list instead
  // of an invalid iterator.
  auto all = opened(fx);
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
}

// Answers the opener's held calls when it goes, so that a UI thread that
// waits for one never outlives the test.
struct OpenerHold {
  // Borrowed from the fixture's app, so the hold must end before the fixture does.
  shell::MemoryOpener& opener;
  explicit OpenerHold(shell::MemoryOpener& o) : opener(o) { opener.hold(); }
  ~OpenerHold() { opener.release(); }
};

TEST(OpenerCommands, TheUiThreadGoesOnWhileTheOpenerIsAskedAndTheReplyFollowsItsAnswer) {
  FolderFixture fx;
  const fs::path a = fx.scratch.dir("A");
  fx.scratch.write("A/docs/plan (conflit).txt", "le mien");
  fx.scratch.write("A/docs/plan.txt", "celui du serveur");
  save(config_with({folder(a, "aaa")}));
  auto& opener = dynamic_cast<shell::MemoryOpener&>(fx.app->opener());
  const std::string copy = (a / "docs/plan (conflit).txt").string(), original = (a / "docs/plan.txt").string();
  const ojson compare = {{"copy", "docs/plan (conflit).txt"}, {"original", "docs/plan.txt"}};
  struct Case {
    std::string command;
    ojson args;
    std::optional<std::string> failure;  // the opener's answer
    std::vector<std::pair<std::string, std::string>> asked;  // every call of the opener, the first one held
  };
  // A successful comparison opens the copy, then the original. When the copy fails, the original
  // is not asked for, so the last case lists one call.
  const std::vector<Case> cases = {
      {"open_folder", {{"folder", "aaa"}}, std::nullopt, {{"path", a.string()}}},
      {"open_folder", ojson::object(), "aucune application n'a pu ouvrir " + a.string(), {{"path", a.string()}}},
      {"reveal_folder", {{"folder", "aaa"}}, "impossible de lancer xdg-open", {{"reveal", a.string()}}},
      {"reveal_local", {{"path", "docs/plan.txt"}}, std::nullopt, {{"reveal", original}}},
      {"compare_conflict", compare, std::nullopt, {{"path", copy}, {"path", original}}},
      {"compare_conflict", compare, "aucune application n'a pu ouvrir " + copy, {{"path", copy}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    const std::size_t before = opened(fx).size();
    // Set again for each case: nullopt clears the failure left by the case before.
    opener.fail_with(c.failure);
    std::future<shell::MemoryWindow::PageReply> reply;
    {
      // The hold ends with this block, which lets the opener answer. reply.get() has to stay after
      // it, or it would wait for an answer that is still held.
      OpenerHold hold(opener);
      reply = fx.start_call(c.command, c.args);
      // Waiting for the first call proves that the opener has been asked before the other checks
      // run. For compare_conflict it is the copy; the original must wait for the copy's answer.
      ASSERT_TRUE(eventually([&] { return opened(fx).size() == before + 1; }));
      // The page's other calls are answered while the opener has not answered.
      auto other = fx.start_call("sync_folders");
      EXPECT_TRUE(eventually([&] { return other.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
      EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }
    auto r = reply.get();
    EXPECT_EQ(r.ok, !c.failure);
    EXPECT_EQ(r.json, c.failure ? shell::json_string(*c.failure) : "null");
    EXPECT_EQ(opened_since(fx, before), c.asked);
  }
}

TEST(MassDelete, DeliveredToTheOnlyEngineOrRefused) {
  FolderFixture fx;
  auto r = fx.call("mass_delete", {{"folder", nullptr}, {"confirm", true}});
  EXPECT_EQ(FolderFixture::text(r), "synchro arrêtée : relancez-la puis réessayez");
  // A string where a boolean is expected fails the call, whatever the engines are doing.
  r = fx.call("mass_delete", {{"confirm", "oui"}});
  EXPECT_FALSE(r.ok);

  save(config_with({folder(fx.scratch.dir("A"), "aaa")}));
  fx.runtime.block_on(start_engines(fx.desktop));
  // Engines come up in the background, so the count is polled before a message is sent to one.
  ASSERT_TRUE(eventually([&] { return fx.engines.running_total() == 1; }));
  r = fx.call("mass_delete", {{"confirm", true}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(fx.engines.mu);
    return fx.engines.messages.size() == 1 && fx.engines.messages[0].second == 5;  // MassDelete
  }));

  // Two running engines make an unnamed folder ambiguous, and the reply is the same as with no
  // engine at all. Naming "bbb" settles it.
  save(config_with({folder(fx.scratch.dir("A"), "aaa"), folder(fx.scratch.dir("B"), "bbb")}));
  fx.runtime.block_on(start_engines(fx.desktop));
  ASSERT_TRUE(eventually([&] { return fx.engines.running_total() == 2; }));
  r = fx.call("mass_delete", {{"confirm", false}});
  EXPECT_EQ(FolderFixture::text(r), "synchro arrêtée : relancez-la puis réessayez");
  r = fx.call("mass_delete", {{"folder", "bbb"}, {"confirm", false}});
  EXPECT_TRUE(r.ok) << r.json;
}

TEST(ShowIgnored, ShowsTheWindowAndAsksForTheIgnoredCard) {
  FolderFixture fx;
  auto main = fx.app->memory_window("main");
  // The page has to be listening before the command goes out, or the event could be missed; get()
  // waits for that registration.
  main->page_listen("focus-section").get();
  // Hidden first, so that being visible afterwards is the command's doing.
  ASSERT_TRUE(main->hide().ok());
  auto r = fx.call("show_ignored");
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(main->is_visible());
  bool seen = false;
  // Payloads are JSON text, so the string is compared with its quotes.
  for (const auto& [event, payload] : main->page_events())
    if (event == "focus-section" && payload == "\"ignored\"") seen = true;
  EXPECT_TRUE(seen);
}

TEST(RevealLocal, LongestServerMatchAndItsRoot) {
  FolderFixture fx;
  auto r = fx.call("reveal_local", {{"path", "x"}});
  EXPECT_EQ(FolderFixture::text(r), "ce poste n'est pas connecté");
  auto all = folder(fx.scratch.dir("Tout"), "all");
  auto sub = folder(fx.scratch.dir("Clients"), "sub");
  sub.remote = "Projets/Clients";
  save(config_with({all, sub}));
  // Both folders cover this path; "Projets/Clients" is the longer match, so the rest, "A/b.txt",
  // is joined to the local root of "sub". "Autre" below matches "all" alone and lands under Tout.
  ASSERT_TRUE(fx.call("reveal_local", {{"path", "/Projets/Clients/A/b.txt"}}).ok);
  ASSERT_TRUE(fx.call("reveal_local", {{"path", "Projets/Clients"}}).ok);
  ASSERT_TRUE(fx.call("reveal_local", {{"path", "Autre"}}).ok);
  // A path with ".." is refused outright, even though "all" would otherwise cover it, and it adds
  // nothing to the opener's record.
  r = fx.call("reveal_local", {{"path", "Projets/../x"}});
  EXPECT_EQ(FolderFixture::text(r), "ce dossier n'est pas dans un dossier synchronisé de cet ordinateur");
  EXPECT_EQ(opened(fx), (std::vector<std::pair<std::string, std::string>>{
                            {"reveal", (fx.scratch.path() / "Clients/A/b.txt").string()},
                            {"reveal", (fx.scratch.path() / "Clients").string()},
                            {"reveal", (fx.scratch.path() / "Tout/Autre").string()}}));
  r = fx.call("sync_folders");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(ojson::parse(r.json).size(), 2u);
}

TEST(LocalStats, CountsRegularFilesSkipsIgnoredNamesAndStopsAtTheCap) {
  Scratch s;
  s.write("a.txt", "12345");
  s.write("desktop.ini", "x");
  s.write("b.tmp", "x");
  s.write("Thumbs.db/c.txt", "123");  // inside a folder with an ignored name: counted
  s.write("d/e.psd", "1");
  fs::create_symlink(s.path() / "a.txt", s.path() / "lien");
  fs::create_directory_symlink(s.path() / "d", s.path() / "lien-dossier");
  // Three files of 5, 3 and 1 bytes make 9: a.txt, Thumbs.db/c.txt and d/e.psd. desktop.ini and
  // b.tmp are ignored by name, and neither link is counted or followed.
  EXPECT_EQ(local_stats_walk(s.path()), (std::pair<std::uint64_t, std::uint64_t>{3, 9}));
  EXPECT_EQ(local_stats_walk(s.path() / "a.txt"), (std::pair<std::uint64_t, std::uint64_t>{1, 5}));
  EXPECT_EQ(local_stats_walk(s.path() / "absent"), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  // A link given as the starting point is followed, unlike one met during the walk: d/e.psd is
  // counted, 1 file of 1 byte.
  EXPECT_EQ(local_stats_walk(s.path() / "lien-dossier"), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
  for (int i = 0; i < 10; ++i) s.write("many/f" + std::to_string(i), "xx");
  EXPECT_EQ(local_stats_walk(s.path() / "many", 4).first, 4u);
}

TEST(Pickers, ChooserOnTheUiThreadHomeAndStatsThroughTheBridge) {
  FolderFixture fx;
  auto& dialogs = dynamic_cast<shell::MemoryDialogs&>(fx.app->dialogs());
  // No answer is set yet, which acts as a cancelled chooser: the call succeeds with null, and its
  // title and window are still recorded.
  auto r = fx.call("pick_folder");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.json, "null");
  dialogs.set_answer("/home/alice/Projets");
  r = fx.call("pick_folder");
  EXPECT_EQ(FolderFixture::text(r), "/home/alice/Projets");
  EXPECT_EQ(dialogs.titles(), (std::vector<std::string>{"Choisir un dossier", "Choisir un dossier"}));
  EXPECT_EQ(dialogs.windows(), (std::vector<std::string>{"main", "main"}));

  r = fx.call("home_dir");
  ASSERT_TRUE(r.ok);
  const char* home = std::getenv("HOME");
  // An unset HOME and an empty one both give ".".
  EXPECT_EQ(FolderFixture::text(r), home && *home ? std::string(home) : std::string("."));

  fx.scratch.write("s/a", "abc");
  r = fx.call("local_stats", {{"local", (fx.scratch.path() / "s").string()}});
  // The reply is a pair, files then bytes: one file holding "abc" gives [1,3].
  EXPECT_EQ(r.json, "[1,3]");
  r = fx.call("server_stats", {{"path", ""}});
  EXPECT_EQ(FolderFixture::text(r), "ce poste n'est pas connecté");
  r = fx.call("server_dirs");
  EXPECT_EQ(FolderFixture::text(r), "ce poste n'est pas connecté");
}

}  // namespace
}  // namespace folders_test
