// The exclusion rule commands.
#include "folder_fixture.hpp"

#include "config/excludes.hpp"

namespace folders_test {
namespace {

// Tests of the commands that replace, add and remove exclusion rules, run through the page with a
// real client.json. What a command did is read back from the saved configuration, the reply, the
// engines' start count and the view events sent to the window. Comparing the file's bytes before
// and after tells a command that wrote nothing from one that did.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SetExcludes, NullRestoresTheBuiltInListAndTextsAreTrimmed) {
  FolderFixture fx;
  auto c = config_with({});
  c.excludes = {"perso", "*.psd"};
  save(c);
  auto r = fx.call("set_excludes", {{"excludes", nullptr}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(fx.config().excludes, default_excludes());
  EXPECT_EQ(fx.config().excludes.size(), 19u);

  // Surrounding spaces are trimmed and blank entries dropped, but duplicates stay: "  *.bak " and
  // "*.bak" give two equal rules.
  r = fx.call("set_excludes", {{"excludes", {"  *.bak ", "", "   ", "*.bak"}}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(fx.config().excludes, (std::vector<std::string>{"*.bak", "*.bak"}));
  EXPECT_EQ(ojson::parse(r.json)["excludes"], ojson({"*.bak", "*.bak"}));

  // An empty array is not the same as null: it leaves no rule at all instead of bringing back the
  // built-in list.
  r = fx.call("set_excludes", {{"excludes", ojson::array()}});
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(fx.config().excludes.empty());
}

TEST(AddExclude, CleansRefusesAndLeavesADuplicateUntouched) {
  FolderFixture fx;
  // A configured folder gives the command an engine to restart, which the start count below relies
  // on.
  auto c = config_with({folder(fx.scratch.dir("A"))});
  c.excludes = {"*.tmp"};
  save(c);

  struct Row {
    const char* pattern;
    const char* refusal;
  } refused[] = {
      {"/", "indiquez un nom de fichier ou de dossier, ou un type (ex. *.psd)"},
      {"  //  ", "indiquez un nom de fichier ou de dossier, ou un type (ex. *.psd)"},
      {"a/b", "un nom seul, sans « / » : pour ne pas recevoir un dossier précis, décochez-le dans l'explorateur"},
  };
  const std::string before = file_bytes(fx.dir.path() / "client.json");
  for (const auto& row : refused) {
    auto r = fx.call("add_exclude", {{"pattern", row.pattern}});
    EXPECT_FALSE(r.ok) << row.pattern;
    EXPECT_EQ(FolderFixture::text(r), row.refusal) << row.pattern;
  }

  auto r = fx.call("add_exclude", {{"pattern", " //build// "}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(fx.config().excludes, (std::vector<std::string>{"*.tmp", "build"}));
  // Waits for the start caused by the added rule; a count read earlier could still change and look
  // like a restart by the duplicate.
  ASSERT_TRUE(eventually([&] { return fx.engines.running_total() == 1; }));
  const int started = fx.engines.started;

  // Already there: no write, no restart.
  const std::string saved = file_bytes(fx.dir.path() / "client.json");
  // Rewriting the same bytes would pass the content check, so the modification time is compared as
  // well.
  const auto mtime = fs::last_write_time(fx.dir.path() / "client.json");
  r = fx.call("add_exclude", {{"pattern", "build"}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_TRUE(ojson::parse(r.json).contains("connected"));
  EXPECT_EQ(file_bytes(fx.dir.path() / "client.json"), saved);
  EXPECT_EQ(fs::last_write_time(fx.dir.path() / "client.json"), mtime);
  EXPECT_EQ(fx.engines.started, started);
  EXPECT_NE(before, saved);
}

int view_events(FolderFixture& fx) {
  int views = 0;
  for (const auto& [event, payload] : fx.app->memory_window("main")->page_events())
    if (event == "view") ++views;
  return views;
}

TEST(RemoveExclude, SameReplyWhetherOrNotRemovedAndAViewEachTime) {
  FolderFixture fx;
  // The page has to be listening before the first command, so that its view events are recorded.
  fx.app->memory_window("main")->page_listen("view").get();
  auto c = config_with({});
  // The pattern is listed twice to show that one call removes every occurrence.
  c.excludes = {"*.psd", "brouillons", "*.psd"};
  save(c);
  auto r = fx.call("remove_exclude", {{"pattern", "*.psd"}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(FolderFixture::text(r), "« Fichiers .psd » ne sont plus ignorés : ils vont être synchronisés.");
  EXPECT_EQ(fx.config().excludes, (std::vector<std::string>{"brouillons"}));

  const std::string saved = file_bytes(fx.dir.path() / "client.json");
  // Counted before the call, so that the wait below needs a new event and not one left by the
  // first removal.
  const int views = view_events(fx);
  r = fx.call("remove_exclude", {{"pattern", "absent"}});
  ASSERT_TRUE(r.ok) << r.json;
  // The reply is worded from the pattern alone: *.psd is shown as a file type, while "absent" gets
  // the generic label.
  EXPECT_EQ(FolderFixture::text(r), "« Règle personnelle » ne sont plus ignorés : ils vont être synchronisés.");
  EXPECT_EQ(file_bytes(fx.dir.path() / "client.json"), saved);
  EXPECT_TRUE(eventually([&] { return view_events(fx) > views; }));
}

}  // namespace
}  // namespace folders_test
