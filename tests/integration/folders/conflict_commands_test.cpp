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

}  // namespace
}  // namespace folders_test
