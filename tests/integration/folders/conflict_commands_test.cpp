// "Garder la mienne" on a file system without RENAME_EXCHANGE, with the
// library's engines against the test server: a second step that fails, and
// a way back that fails too, leave the server's file where it was.
#include "server_sign_in.hpp"

#include <atomic>

#include "fake_fs_calls.hpp"

namespace folders_test {
namespace {

TEST(ConflictCommandsEndToEnd, MineWhoseOriginalCannotGoBackDeletesNothingOnTheServer) {
  FolderFixture fx;
  const fs::path local = fx.scratch.path() / "Docs";
  ts::TestServer server(server_options(fx.scratch.path() / "srv"));
  (void)sign_in(fx, server);
  ASSERT_TRUE(server.put_file("alice", "Docs/plan.txt", "celui du serveur", 1'700'000'000'000).ok());
  auto r = fx.call("add_folder",
                   {{"local", local.string()}, {"makeOstrel", false}, {"remote", "Docs"}, {"createRemote", false}});
  ASSERT_TRUE(r.ok) << r.json;
  fx.scratch.write("Docs/plan (conflit).txt", "le mien");
  ASSERT_TRUE(eventually([&] {
    return read_file(local / "plan.txt") == "celui du serveur" && server.file_content("alice", "Docs/plan (conflit).txt");
  }));

  // No exchange; the copy's rename onto the name fails, and so do both ways
  // of putting the original back (its rename, and the copy's writes).
  ostrel::test::FakeFsCalls calls;
  calls.no_exchange = true;
  std::atomic<bool> failing{true};
  const std::string trash = (fx.dir.path() / "corbeille").string();
  const std::string name = (local / "plan.txt").string();
  calls.on_rename = [&](int from_dir, const char* from, int, const char*) {
    if (!failing) return 0;
    if (std::string_view(from) == "plan (conflit).txt") return EIO;
    return ostrel::test::fd_path(from_dir).rfind(trash + "/", 0) == 0 ? EIO : 0;
  };
  calls.on_write = [&](int fd) { return failing && ostrel::test::fd_path(fd) == name ? ENOSPC : 0; };
  ostrel::ScopedFsCalls installed(calls);
  r = fx.call("resolve_conflict",
              {{"folder", nullptr}, {"copy", "plan (conflit).txt"}, {"original", "plan.txt"}, {"choice", "mine"}});
  failing = false;
  ASSERT_FALSE(r.ok);
  EXPECT_NE(FolderFixture::text(r).find("l'original n'a pas pu y être remis"), std::string::npos)
      << FolderFixture::text(r);

  // The engines run again and bring the server's version back to the name.
  ASSERT_TRUE(eventually([&] { return read_file(local / "plan.txt") == "celui du serveur"; }));
  EXPECT_EQ(server.file_content("alice", "Docs/plan.txt"), "celui du serveur");
  for (const auto& q : server.requests()) EXPECT_NE(q.method, "DELETE") << q.target;
}


// "Garder la mienne" without RENAME_EXCHANGE, each of its steps failing in
// turn: the copy's rename onto the name (always), then the original's way
// back by rename, then its copy back, then the save of the state that forgets
// it. Whatever failed, neither the engines started again at once, nor a
// "sync now", nor a restart of the engines deletes the server's file: it
// comes back to its name, and the user's version stays in the copy.
struct MineSteps {
  const char* name;
  bool back_rename_fails;
  bool back_copy_fails;
  bool state_unsaved;
  const char* reply_part;
};

void PrintTo(const MineSteps& c, std::ostream* os) { *os << c.name; }

class MineStepsFailing : public ::testing::TestWithParam<MineSteps> {};

TEST_P(MineStepsFailing, NoLaterStartDeletesTheServersFile) {
  const MineSteps& c = GetParam();
  FolderFixture fx;
  const fs::path local = fx.scratch.path() / "Docs";
  ts::TestServer server(server_options(fx.scratch.path() / "srv"));
  (void)sign_in(fx, server);
  ASSERT_TRUE(server.put_file("alice", "Docs/a.txt", "le premier", 1'700'000'000'000).ok());
  auto r = fx.call("add_folder",
                   {{"local", local.string()}, {"makeOstrel", false}, {"remote", "Docs"}, {"createRemote", false}});
  ASSERT_TRUE(r.ok) << r.json;
  const auto up_to_date = [&] {
    auto st = fx.desktop->host.last_status.copy();
    return st && st->state == SyncState::up_to_date;
  };
  ASSERT_TRUE(eventually([&] { return read_file(local / "a.txt") == "le premier" && up_to_date(); }));
  // Changed on both sides while the engines do not run: a conflict pair.
  fx.runtime.block_on(stop_engines(fx.desktop));
  fx.scratch.write("Docs/a.txt", "le mien");
  ASSERT_TRUE(server.put_file("alice", "Docs/a.txt", "celui du serveur", 1'700'000'100'000).ok());
  fx.runtime.block_on(start_engines(fx.desktop));
  std::string copy;
  ASSERT_TRUE(eventually([&] {
    auto st = fx.desktop->host.last_status.copy();
    if (!st || st->issues.empty()) return false;
    copy = st->issues.front().path;
    return st->issues.front().original.value_or("") == "a.txt";
  }));
  const auto synced = [&] {
    return up_to_date() && read_file(local / "a.txt") == "celui du serveur" &&
           server.file_content("alice", "Docs/" + copy) == std::optional<std::string>("le mien");
  };
  ASSERT_TRUE(eventually(synced));

  ostrel::test::FakeFsCalls calls;
  calls.no_exchange = true;
  std::atomic<bool> failing{true};
  const std::string trash = (fx.dir.path() / "corbeille").string();
  const std::string name = (local / "a.txt").string();
  const auto in = [](const std::string& path, const std::string& dir) { return path.rfind(dir + "/", 0) == 0; };
  calls.on_rename = [&](int from_dir, const char* from, int, const char*) {
    if (!failing) return 0;
    if (std::string_view(from) == fs::path(copy).filename().string()) return EIO;
    return c.back_rename_fails && in(ostrel::test::fd_path(from_dir), trash) ? EXDEV : 0;
  };
  calls.on_write = [&](int fd) { return failing && c.back_copy_fails && ostrel::test::fd_path(fd) == name ? ENOSPC : 0; };
  calls.on_fdatasync = [&](int fd) {
    const fs::path file = ostrel::test::fd_path(fd);
    const bool state = file.filename().string().rfind("state-", 0) == 0;
    return failing && c.state_unsaved && state ? ENOSPC : 0;
  };
  ostrel::ScopedFsCalls installed(calls);
  server.clear_requests();
  r = fx.call("resolve_conflict",
              {{"folder", nullptr}, {"copy", copy}, {"original", "a.txt"}, {"choice", "mine"}});
  failing = false;
  ASSERT_FALSE(r.ok);
  EXPECT_NE(FolderFixture::text(r).find(c.reply_part), std::string::npos) << FolderFixture::text(r);

  // The user's next "sync now", then a restart of the engines.
  ASSERT_TRUE(fx.call("sync_now").ok);
  ASSERT_TRUE(eventually(synced)) << "deletions:" << deletions(server);
  fx.runtime.block_on(stop_engines(fx.desktop));
  fx.runtime.block_on(start_engines(fx.desktop));
  ASSERT_TRUE(eventually(synced)) << "deletions:" << deletions(server);
  ASSERT_TRUE(fx.call("sync_now").ok);
  ASSERT_TRUE(eventually(synced)) << "deletions:" << deletions(server);
  EXPECT_EQ(read_file(local / copy), "le mien");
  EXPECT_EQ(server.file_content("alice", "Docs/a.txt"), "celui du serveur");
  EXPECT_EQ(deletions(server), " none");
}

INSTANTIATE_TEST_SUITE_P(
    ConflictCommandsEndToEnd, MineStepsFailing,
    ::testing::Values(MineSteps{"TheCopysRename", false, false, false, "l'original est resté à sa place"},
                      MineSteps{"AndTheWayBacksRename", true, false, false, "l'original est resté à sa place"},
                      MineSteps{"AndItsCopyBack", true, true, false, "l'original n'a pas pu y être remis"},
                      MineSteps{"AndTheStateSave", true, true, true, "l'original n'a pas pu y être remis"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace folders_test
