// Downloads and their install against the local test server: a local edit
// displaced by the install survives a failed rename and a kill at every step,
// also where the file system has no exchange, no RENAME_NOREPLACE or no hard
// links; a power cut after a pass costs no file; long names download, a server
// file never loops against a local folder or link, transfers given up are
// tried again at a full pass; and two folder and trash details of the pass.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "engine/exclusions.hpp"
#include "engine/fs_calls.hpp"
#include "engine/partial_names.hpp"
#include "fake_fs_calls.hpp"
#include "support/log.hpp"
#include "sync_fixture.hpp"

namespace ostrel::test {
namespace {

struct Killed {};

std::string copy_of(const std::string& stem) { return stem + " (conflit – PC-Bureau – 2024-05-03 14h07).txt"; }

class InstallTest : public SyncFixture {
 protected:
  // Every file of the local folder (the engine's own files included).
  std::map<std::string, std::string> everything_local() const {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(engine_.local_root)) {
      if (e.is_regular_file() && !e.is_symlink())
        out[fs::relative(e.path(), engine_.local_root).string()] = read_file(e.path());
    }
    return out;
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& [p, c] : everything_local()) {
      if (p.ends_with(".ostrel-part")) out.push_back(p);
    }
    return out;
  }
};

// The install exchanges the download with the local file: an edit made just
// before that is displaced. When keeping it as a conflict copy fails, it waits
// under a name no later download touches, and the next pass keeps it.
TEST_F(InstallTest, FailedRenameOfADisplacedEditLeavesItForTheNextPass) {
  put_server("y.txt", "v1");
  ok_pass();
  put_server("y.txt", "server v2", 1700000001000);
  memory_.probe = [&](std::string_view step) {
    if (step == "download:rename") put_local("y.txt", "edited while installing");
    if (step == "download:displaced") throw std::system_error(EIO, std::generic_category());
  };
  PassStats failed = ok_pass();
  memory_.probe = nullptr;
  EXPECT_EQ(failed.failures, 1u);
  EXPECT_EQ(error_paths(engine_), std::vector<std::string>{"y.txt"});
  EXPECT_EQ(get_local("y.txt"), "server v2");
  EXPECT_FALSE(fs::exists(local(partial_name("y.txt"))));

  // The next download of the same file goes through the partial name again.
  put_server("y.txt", "server v3", 1700000002000);
  PassStats next = ok_pass();
  EXPECT_EQ(next.conflicts, 1u);
  EXPECT_EQ(next.down, 1u);
  EXPECT_EQ(next.failures, 0u);
  EXPECT_EQ(get_local(copy_of("y")), "edited while installing");
  EXPECT_EQ(get_local("y.txt"), "server v3");
  EXPECT_TRUE(leftovers().empty());
  ok_pass();
  EXPECT_EQ(get_server(copy_of("y")), "edited while installing");
  EXPECT_EQ(engine_.state.conflicts.at(copy_of("y")), "y.txt");
}

// A kill between the steps of the install (or before the displaced version is
// settled) loses nothing: the engine opened again from disk finishes the job.
// Where the file system has no exchange, the install moves the local version
// aside and then the download in: a kill between the two loses nothing either.
TEST_F(InstallTest, KillAtAnyStepOfTheInstallKeepsTheLocalEdit) {
  struct Kill {
    std::string at;
    bool no_exchange;
  };
  for (const Kill& k : {Kill{"download:rename", false}, Kill{"download:exchange", false},
                       Kill{"download:displaced", false}, Kill{"download:exchange", true},
                       Kill{"download:install", true}, Kill{"download:displaced", true}}) {
    const std::string& kill_at = k.at;
    SCOPED_TRACE(kill_at + (k.no_exchange ? " without exchange" : ""));
    test::FakeFsCalls odd;
    odd.no_exchange = k.no_exchange;
    ScopedFsCalls use(odd);
    const std::string name = "k" + std::to_string(kill_at.size()) + (k.no_exchange ? "n" : "") + ".txt";
    const std::string stem = name.substr(0, name.size() - 4);
    const std::string edit = "edited before the kill at " + kill_at;
    const std::string server_v2 = "server v2 of " + name;
    put_server(name, "v1");
    ok_pass();
    put_server(name, server_v2, 1700000001000);
    bool killed = false;
    memory_.probe = [&](std::string_view step) {
      if (step == "download:rename") put_local(name, edit);
      if (step == kill_at) {
        killed = true;
        throw Killed{};
      }
    };
    EXPECT_THROW(pass(), Killed);
    memory_.probe = nullptr;
    EXPECT_TRUE(killed);

    engine_ = make_engine();
    memory_ = PassMemory{};
    ok_pass();
    ok_pass();
    EXPECT_EQ(get_local(name), server_v2);
    EXPECT_EQ(get_local(copy_of(stem)), edit);
    EXPECT_EQ(get_server(copy_of(stem)), edit);
    EXPECT_TRUE(leftovers().empty());
  }
}

// Where the file system refuses RENAME_EXCHANGE, the install moves the local
// version aside before the download takes its name: an edit made after the
// proof is kept as a conflict copy, and a file made at the target between the
// two renames keeps the name (the download waits for the next pass, where the
// file is a conflict like any other edit).
TEST_F(InstallTest, WithoutExchangeALocalEditMadeAfterTheProofIsKept) {
  test::FakeFsCalls odd;
  odd.no_exchange = true;
  ScopedFsCalls use(odd);
  put_server("y.txt", "v1");
  put_server("z.txt", "v1");
  ok_pass();
  put_server("y.txt", "server v2", 1700000001000);
  put_server("z.txt", "server v2", 1700000001000);
  bool edited = false;
  memory_.probe = [&](std::string_view step) {
    if (step == "download:rename" && !std::exchange(edited, true)) put_local("y.txt", "edited after the proof");
  };
  odd.before_rename = [&](const char* to) {
    if (std::string_view(to) == "z.txt") put_local("z.txt", "made between the renames");
  };
  PassStats s = ok_pass();
  memory_.probe = nullptr;
  odd.before_rename = nullptr;
  EXPECT_EQ(s.failures, 0u);
  EXPECT_EQ(s.conflicts, 1u);
  EXPECT_EQ(get_local("y.txt"), "server v2");
  EXPECT_EQ(get_local(copy_of("y")), "edited after the proof");
  EXPECT_EQ(get_local("z.txt"), "made between the renames");
  EXPECT_TRUE(s.again);
  EXPECT_TRUE(leftovers().empty());

  PassStats next = ok_pass();
  EXPECT_EQ(next.conflicts, 1u);
  EXPECT_EQ(get_local("z.txt"), "server v2");
  EXPECT_EQ(get_local(copy_of("z")), "made between the renames");
  EXPECT_TRUE(leftovers().empty());
  ok_pass();
  EXPECT_EQ(get_server(copy_of("y")), "edited after the proof");
  EXPECT_EQ(get_server(copy_of("z")), "made between the renames");
}

// Where the file system refuses RENAME_EXCHANGE and the download cannot take
// the name once the local version moved aside, nor the local version go back,
// the name is left empty with the synced version under its displaced name:
// the next pass drops that version (the server holds it) and, the server's
// file having changed, brings the download to the name; it deletes nothing
// on the server.
TEST_F(InstallTest, WithoutExchangeAnInstallWhoseLocalVersionCannotGoBackDeletesNothing) {
  test::FakeFsCalls odd;
  odd.no_exchange = true;
  ScopedFsCalls use(odd);
  put_server("y.txt", "v1");
  ok_pass();
  put_server("y.txt", "server v2", 1700000001000);
  std::atomic<bool> failing{true};
  odd.on_rename = [&](int, const char* from, int, const char* to) {
    return failing && std::string_view(to) == "y.txt" && std::string_view(from) != "y.txt" ? EIO : 0;
  };
  PassStats failed = ok_pass();
  failing = false;
  EXPECT_EQ(failed.failures, 1u);
  EXPECT_FALSE(fs::exists(local("y.txt")));

  ok_pass();
  EXPECT_EQ(get_local("y.txt"), "server v2");
  EXPECT_EQ(get_server("y.txt"), "server v2");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(fs::exists(local(displaced_name("y.txt"))));
}

// Where the file system has neither RENAME_NOREPLACE nor hard links (nor an
// exchange), downloads still take their names, new ones and over local files,
// and never over a file made at the target since the scan.
TEST_F(InstallTest, WithoutNoReplaceOrLinksDownloadsInstallAndReplaceNothing) {
  test::FakeFsCalls odd;
  odd.no_exchange = true;
  odd.no_noreplace = true;
  odd.no_links = true;
  ScopedFsCalls use(odd);
  put_server("old.txt", "v1");
  ok_pass();
  put_server("old.txt", "server v2", 1700000001000);
  put_server("d/new.txt", "brand new");
  put_server("taken.txt", "from the server");
  memory_.probe = [&](std::string_view step) {
    if (step == "download:rename" && !fs::exists(local("taken.txt"))) put_local("taken.txt", "made since the scan");
  };
  PassStats s = ok_pass();
  memory_.probe = nullptr;
  EXPECT_EQ(s.failures, 0u) << (s.failures ? engine_.pass_errors.front().message : "");
  EXPECT_EQ(s.down, 2u);
  EXPECT_EQ(get_local("old.txt"), "server v2");
  EXPECT_EQ(get_local("d/new.txt"), "brand new");
  EXPECT_EQ(get_local("taken.txt"), "made since the scan");
  EXPECT_TRUE(leftovers().empty());

  ok_pass();
  EXPECT_EQ(get_local("taken.txt"), "from the server");
  EXPECT_EQ(get_local(copy_of("taken")), "made since the scan");
  EXPECT_TRUE(leftovers().empty());
}

// Where the file system has neither RENAME_NOREPLACE nor hard links, a name
// is first reserved by an empty file of the engine's own, then renamed over.
// A kill between the two leaves that reservation: the next pass knows it as
// the engine's and removes it, so it never becomes a file of the user's (a
// conflict copy, an upload), and the interrupted step is done again.
TEST_F(InstallTest, KillBetweenTheReservationAndTheRenameLeavesNothingOfItsOwn) {
  struct Case {
    std::string what;
    std::string rel;  // the file the pass works on
    std::string reserved;  // the name reserved when the kill comes
  };
  const std::vector<Case> cases = {
      {"new download", "n.txt", "n.txt"},
      {"conflict copy", "c.txt", copy_of("c")},
      {"local version set aside", "y.txt", displaced_name("y.txt")},
      {"download over the version set aside", "z.txt", "z.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeFsCalls odd;
    odd.no_exchange = true;
    odd.no_noreplace = true;
    odd.no_links = true;
    ScopedFsCalls use(odd);
    const std::string server_v2 = "server v2 of " + c.rel;
    if (c.what != "new download") {
      put_server(c.rel, "v1 of " + c.rel);
      ok_pass();
    }
    put_server(c.rel, server_v2, 1700000001000);
    if (c.what == "conflict copy") put_local(c.rel, "local edit of " + c.rel);
    bool killed = false;
    odd.before_rename = [&](const char* to) {
      if (killed || to != c.reserved) return;
      killed = true;
      throw Killed{};
    };
    try {
      (void)pass();
    } catch (const Killed&) {
    }
    odd.before_rename = nullptr;
    ASSERT_TRUE(killed);
    ASSERT_TRUE(fs::is_regular_file(local(c.reserved)));
    ASSERT_EQ(fs::file_size(local(c.reserved)), 0u);

    engine_ = make_engine();
    memory_ = PassMemory{};
    PassStats first = ok_pass();
    EXPECT_EQ(first.failures, 0u) << (first.failures ? engine_.pass_errors.front().message : "");
    ok_pass();
    EXPECT_EQ(get_local(c.rel), server_v2);
    EXPECT_EQ(get_server(c.rel), server_v2);
    const std::string stem = c.rel.substr(0, c.rel.size() - 4);
    if (c.what == "conflict copy") {
      EXPECT_EQ(get_local(copy_of(stem)), "local edit of " + c.rel);
      EXPECT_EQ(get_server(copy_of(stem)), "local edit of " + c.rel);
    } else {
      EXPECT_FALSE(fs::exists(local(copy_of(stem))));
      EXPECT_FALSE(get_server(copy_of(stem)));
    }
    for (const auto& [path, content] : everything_local()) EXPECT_FALSE(content.empty()) << "empty here: " << path;
    for (const auto& e : server_->entries(kUser)) EXPECT_TRUE(e.is_dir || e.size > 0) << "empty there: " << e.path;
    EXPECT_TRUE(leftovers().empty());
  }
}

// An edit during the download that keeps the file's size and modification
// time still moves its change time: the install keeps that version.
TEST_F(InstallTest, EditKeepingSizeAndTimeDuringTheFlushIsKept) {
  put_server("y.txt", "v1");
  ok_pass();
  const std::int64_t synced_ms = engine_.state.files.find("y.txt")->second.mtime_ms;
  put_server("y.txt", "server v2", 1700000001000);
  memory_.probe = [&](std::string_view step) {
    if (step != "download:written") return;
    put_local("y.txt", "V1");
    test::set_mtime(local("y.txt"), synced_ms / 1000, (synced_ms % 1000) * 1000000);
  };
  PassStats s = ok_pass();
  memory_.probe = nullptr;
  EXPECT_EQ(s.failures, 0u);
  EXPECT_EQ(s.conflicts, 1u);
  EXPECT_EQ(get_local("y.txt"), "server v2");
  EXPECT_EQ(get_local(copy_of("y")), "V1");
  EXPECT_TRUE(leftovers().empty());
}

// A power cut right after a pass, on a disk that keeps a rename only once its
// folder was flushed, leaves every download the state records at its name:
// the next pass deletes nothing on the server. Each folder is flushed at most
// once per save.
TEST_F(InstallTest, PowerCutAfterAPassCostsNoFile) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 6; ++i) files["docs/f" + std::to_string(i) + ".bin"] = std::string(100 + i, 'a' + i);
  files["top.txt"] = "at the root";
  for (const auto& [name, content] : files) put_server(name, content);
  test::FakeFsCalls disk;
  disk.lose_unflushed = true;
  std::atomic<int> folder_flushes{0};
  disk.on_fsync = [&](int fd) {
    if (test::fd_path(fd).starts_with(engine_.local_root.string())) folder_flushes += 1;
    return 0;
  };
  int saves = 0;
  memory_.probe = [&](std::string_view step) { saves += step == "save"; };
  {
    ScopedFsCalls use(disk);
    EXPECT_EQ(ok_pass().down, files.size());
    disk.power_cut();
  }
  memory_.probe = nullptr;
  EXPECT_LE(folder_flushes.load(), 2 * saves);
  for (const auto& [name, content] : files) EXPECT_EQ(get_local(name), content) << name;

  engine_ = make_engine();
  server_->clear_requests();
  ok_pass();
  EXPECT_TRUE(requests("DELETE").empty());
  for (const auto& [name, content] : files) EXPECT_EQ(get_server(name), content) << name;
}

// A file the state records that is missing, while its partial file holds
// exactly the recorded version, is an install the disk lost: it gets its name
// back and nothing is deleted on the server. A partial file of other content
// beside a missing file changes nothing: that file was deleted here.
TEST_F(InstallTest, RecordedFileMissingBesideItsPartialFileIsInstalledNotDeleted) {
  put_server("docs/c.bin", "the recorded version");
  put_server("docs/e.bin", "also recorded");
  ok_pass();
  fs::rename(local("docs/c.bin"), local("docs/" + partial_name("c.bin")));
  fs::remove(local("docs/e.bin"));
  put_local("docs/" + partial_name("e.bin"), "some other content");
  server_->clear_requests();
  PassStats s = ok_pass();
  EXPECT_EQ(s.failures, 0u);
  EXPECT_EQ(get_local("docs/c.bin"), "the recorded version");
  EXPECT_FALSE(fs::exists(local("docs/" + partial_name("c.bin"))));
  EXPECT_EQ(get_server("docs/c.bin"), "the recorded version");
  EXPECT_EQ(requests("DELETE"), std::vector<std::string>{"/api/files/Sync/docs/e.bin"});
  EXPECT_EQ(s.del_remote, 1u);
}

// A stop drops the downloads not installed, and with them the flushes that
// did not start: with every flush held, only those already under way run,
// whether the stop comes between two files or while the pass waits for the
// last flushes.
TEST_F(InstallTest, AStopDropsTheFlushesOfDownloadsNotInstalled) {
  constexpr int kFiles = 12;
  for (const bool at_the_end : {false, true}) {
    SCOPED_TRACE(at_the_end ? "stop while the last flushes are waited for" : "stop between two files");
    const std::string dir = at_the_end ? "end/" : "mid/";
    for (int i = 0; i < kFiles; ++i) put_server(dir + "f" + std::to_string(10 + i) + ".bin", std::string(5000, 'a' + i));
    if (!at_the_end) put_local(dir + "z-after.txt", "a path after the downloads");
    std::promise<void> release;
    std::once_flag released_once;
    const auto release_flushes = [&] { std::call_once(released_once, [&] { release.set_value(); }); };
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> flushes{0};
    test::FakeFsCalls disk;
    disk.on_fdatasync = [&](int fd) {
      if (test::fd_path(fd).find("/config/") != std::string::npos) return 0;  // the state file
      flushes += 1;
      released.wait();
      return 0;
    };
    engine_.shutdown = CancelToken();
    int written = 0;
    memory_.probe = [&](std::string_view step) {
      if (step == "download:written" && ++written == kFiles) engine_.shutdown->cancel();
    };
    // A pass that waits for the held flushes would never end: this guard lets
    // them go after a while, for the checks below to fail rather than hang.
    std::promise<void> ended;
    std::thread guard([&, done = ended.get_future()] {
      if (done.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) release_flushes();
    });
    boost::asio::thread_pool pool(4);
    Result<PassStats> stopped = Error("");
    {
      ScopedFsCalls use(disk);
      stopped = rt_.block_on(sync_pass(engine_, pool, memory_));
      ended.set_value();
      release_flushes();
      pool.join();
    }
    guard.join();
    memory_.probe = nullptr;
    ASSERT_TRUE(stopped.ok()) << stopped.error().full();
    EXPECT_TRUE(stopped->stopped);
    EXPECT_EQ(written, kFiles);
    EXPECT_LE(flushes.load(), 3);
    EXPECT_TRUE(leftovers().empty());

    engine_.shutdown.reset();
    EXPECT_EQ(ok_pass().down, static_cast<std::uint64_t>(kFiles));
  }
}

// A full disk, met by a write or by the flush of a download, is said as such.
TEST_F(InstallTest, FullDiskIsSaidAsSuch) {
  for (const bool at_flush : {false, true}) {
    SCOPED_TRACE(at_flush ? "flush" : "write");
    const std::string name = at_flush ? "f.bin" : "w.bin";
    put_server(name, std::string(70000, 'x'));
    test::FakeFsCalls full;
    const auto no_space = [&](int fd) { return test::fd_path(fd).find("/config/") == std::string::npos ? ENOSPC : 0; };
    (at_flush ? full.on_fdatasync : full.on_write) = no_space;
    {
      ScopedFsCalls use(full);
      PassStats s = ok_pass();
      EXPECT_EQ(s.failures, 1u);
    }
    ASSERT_EQ(engine_.pass_errors.size(), 1u);
    EXPECT_EQ(engine_.pass_errors[0].path, name);
    EXPECT_EQ(engine_.pass_errors[0].message, "le disque du dossier synchronisé est plein : fichier non téléchargé");
    EXPECT_FALSE(fs::exists(local(name)));

    engine_.full_pass_due = true;
    EXPECT_EQ(ok_pass().down, 1u);
    EXPECT_EQ(get_local(name), std::string(70000, 'x'));
    EXPECT_TRUE(leftovers().empty());
  }
}

// Names up to 255 bytes go both ways: their partial and displaced names are
// shortened to fit, and still end in ".ostrel-part".
TEST_F(InstallTest, NamesUpTo255BytesUploadAndDownload) {
  std::string accented;
  for (int i = 0; i < 123; ++i) accented += "é";
  const std::vector<std::string> names = {
      std::string(236, 'a') + ".txt",  // 240 bytes
      std::string(239, 'b') + ".txt",  // 243
      accented + ".txt",               // 250
      std::string(251, 'd') + ".txt",  // 255
  };
  for (const auto& n : names) {
    SCOPED_TRACE(std::to_string(n.size()) + " bytes");
    ASSERT_LE(n.size(), 255u);
    put_local(n, "local " + n);
    PassStats up = ok_pass();
    EXPECT_EQ(up.up, 1u);
    EXPECT_EQ(get_server(n), "local " + n);

    put_server(n, "server edit", 1700000003000);
    PassStats down = ok_pass();
    EXPECT_EQ(down.down, 1u);
    EXPECT_EQ(down.failures, 0u);
    EXPECT_EQ(get_local(n), "server edit");

    const std::string fresh = (n[0] & 0x80) ? "zz" + n.substr(2) : "z" + n.substr(1);  // same length
    put_server(fresh, "new on the server");
    EXPECT_EQ(ok_pass().down, 1u);
    EXPECT_EQ(get_local(fresh), "new on the server");
    EXPECT_TRUE(leftovers().empty());
  }
  // A displaced edit under such a name is kept too.
  const std::string& longest = names.back();
  put_server(longest, "second server edit", 1700000004000);
  memory_.probe = [&](std::string_view step) {
    if (step == "download:rename") put_local(longest, "edited while installing");
  };
  PassStats s = ok_pass();
  memory_.probe = nullptr;
  EXPECT_EQ(s.conflicts, 1u);
  EXPECT_EQ(get_local(longest), "second server edit");
  bool kept = false;
  for (const auto& [p, c] : everything_local()) kept = kept || (c == "edited while installing" && !is_excluded({}, p));
  EXPECT_TRUE(kept);
}

// A server file where this computer has a folder or a link of that name is an
// item error decided before any transfer, and asks for no further pass.
TEST_F(InstallTest, ServerFileOverALocalFolderOrLinkIsAnErrorNotALoop) {
  put_local("x/inside.txt", "kept here");
  fs::create_symlink(tmp_ / "outside" / "canary.txt", local("l"));
  put_server("x", "a file where a folder is");
  put_server("l", "a file where a link is");
  server_->clear_requests();
  for (int i = 0; i < 2; ++i) {
    PassStats s = ok_pass();
    EXPECT_FALSE(s.again);
    const auto paths = error_paths(engine_);
    EXPECT_NE(std::find(paths.begin(), paths.end(), "x"), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "l"), paths.end());
  }
  std::map<std::string, std::string> messages;
  for (const auto& issue : engine_.pass_errors) messages[issue.path] = issue.message;
  EXPECT_EQ(messages["x"],
            "« x » est un dossier sur cet ordinateur mais un fichier sur le serveur : fichier non téléchargé");
  EXPECT_EQ(messages["l"],
            "« l » est un lien sur cet ordinateur mais un fichier sur le serveur : fichier non téléchargé");
  EXPECT_TRUE(requests("GET", "/api/files/").empty());
  EXPECT_EQ(get_local("x/inside.txt"), "kept here");
  EXPECT_TRUE(fs::is_symlink(local("l")));
  EXPECT_TRUE(outside_untouched());
}

// After three mismatches or three refusals a transfer is left alone in the
// quick passes, and tried again at the next full pass.
TEST_F(InstallTest, GivenUpTransfersAreTriedAgainAtTheNextFullPass) {
  put_server("x.txt", "the real content");
  put_local("z.txt", "mine");
  ts::Fault wrong;
  wrong.method = "GET";
  wrong.path = "/api/files/Sync/x.txt";
  wrong.times = -1;
  wrong.status = 200;
  wrong.body = "something else!";
  wrong.content_type = "application/octet-stream";
  server_->add_fault(wrong);
  ts::Fault refused;
  refused.method = "PUT";
  refused.path = "/api/files/Sync/z.txt";
  refused.times = -1;
  refused.status = 409;
  refused.body = R"({"error":"changed_on_server","message":"le fichier a été modifié sur le serveur"})";
  server_->add_fault(refused);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ok_pass().again);
  EXPECT_EQ(ok_pass().failures, 2u);

  // The server behaves again; a quick pass still leaves both alone.
  server_->clear_faults();
  server_->clear_requests();
  PassStats quick = ok_pass();
  EXPECT_EQ(quick.failures, 2u);
  EXPECT_FALSE(quick.again);
  EXPECT_TRUE(requests("GET", "/api/files/").empty());
  EXPECT_TRUE(requests("PUT").empty());

  engine_.full_pass_due = true;
  PassStats full = ok_pass();
  EXPECT_FALSE(engine_.full_pass_due);
  EXPECT_EQ(full.down, 1u);
  EXPECT_EQ(full.up, 1u);
  EXPECT_EQ(full.failures, 0u);
  EXPECT_EQ(get_local("x.txt"), "the real content");
  EXPECT_EQ(get_server("z.txt"), "mine");
}

// The hash of a download is taken from its partial file while the transfer
// writes it: files of every size around the hashing step, and large ones
// written in many pieces, prove out and install whole.
TEST_F(InstallTest, DownloadsOfEverySizeAroundTheHashStepProveOut) {
  std::mt19937 rng(88172645u);
  const auto bytes = [&rng](std::size_t n) {
    std::string b(n, '\0');
    std::generate(b.begin(), b.end(), [&rng] { return static_cast<char>(rng()); });
    return b;
  };
  constexpr std::size_t kStep = 256 * 1024;
  std::map<std::string, std::string> files;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kStep - 1, kStep, kStep + 1, 2 * kStep + 7,
                                 std::size_t{5u << 20} + 12345}) {
    const std::string name = "sizes/f" + std::to_string(size) + ".bin";
    files[name] = bytes(size);
    put_server(name, files[name]);
  }
  PassStats s = ok_pass();
  EXPECT_EQ(s.down, files.size());
  EXPECT_EQ(s.failures, 0u);
  EXPECT_FALSE(s.again);
  for (const auto& [name, content] : files) EXPECT_TRUE(get_local(name) == content) << name;
  EXPECT_TRUE(leftovers().empty());
}

// A reply whose body runs past the listed size is not the listed version, even
// when it starts with it: nothing takes the name, no partial file stays, and the
// pass asks for another; the next pass, served right, installs it.
TEST_F(InstallTest, BodyPastTheListedSizeIsNotTheListedVersion) {
  const std::string real = "the real content";
  put_server("x.txt", real);
  for (const std::size_t extra : {std::size_t{1}, std::size_t{600} << 10}) {
    SCOPED_TRACE(extra);
    ts::Fault longer;
    longer.method = "GET";
    longer.path = "/api/files/Sync/x.txt";
    longer.status = 200;
    longer.body = real + std::string(extra, 'z');
    longer.content_type = "application/octet-stream";
    server_->add_fault(longer);
    PassStats s = ok_pass();
    EXPECT_EQ(s.down, 0u);
    EXPECT_EQ(s.failures, 0u);
    EXPECT_TRUE(s.again);
    EXPECT_FALSE(fs::exists(local("x.txt")));
    EXPECT_TRUE(leftovers().empty());
  }
  EXPECT_EQ(ok_pass().down, 1u);
  EXPECT_EQ(get_local("x.txt"), real);
}

// A body of the listed size whose bytes are not the listed version is only
// found out when its hash is finished, behind later transfers: among other
// downloads of the same pass, it takes no name, neither a new one nor over the
// version before, and leaves no partial file; the others install.
TEST_F(InstallTest, BodyOfTheListedSizeThatDoesNotProveOutTakesNoName) {
  put_server("old.txt", "version one");
  ok_pass();
  put_server("old.txt", "version two");
  put_server("new.txt", "brand new");
  std::map<std::string, std::string> good;
  for (int i = 0; i < 6; ++i) {
    good["a/f" + std::to_string(i) + ".txt"] = "before " + std::to_string(i);
    good["z/g" + std::to_string(i) + ".txt"] = "after " + std::to_string(i);
  }
  for (const auto& [name, content] : good) put_server(name, content);
  for (const auto& [name, wrong] : {std::pair{"old.txt", "VERSION TWO"}, std::pair{"new.txt", "BRAND NEW"}}) {
    ts::Fault f;
    f.method = "GET";
    f.path = std::string("/api/files/Sync/") + name;
    f.status = 200;
    f.body = wrong;
    f.content_type = "application/octet-stream";
    server_->add_fault(f);
  }
  PassStats s = ok_pass();
  EXPECT_EQ(s.down, good.size());
  EXPECT_TRUE(s.again);
  EXPECT_EQ(get_local("old.txt"), "version one");
  EXPECT_FALSE(fs::exists(local("new.txt")));
  for (const auto& [name, content] : good) EXPECT_EQ(get_local(name), content) << name;
  EXPECT_TRUE(leftovers().empty());

  EXPECT_EQ(ok_pass().down, 2u);
  EXPECT_EQ(get_local("old.txt"), "version two");
  EXPECT_EQ(get_local("new.txt"), "brand new");
  EXPECT_TRUE(leftovers().empty());
}

// A folder the second listing no longer shows, just before its deletion, is
// counted as deleted on the server, as a 404 to the deletion itself is.
TEST_F(InstallTest, FolderGoneFromTheSecondListingCountsAsDeleted) {
  ASSERT_TRUE(server_->make_dir(kUser, "Sync/d").ok());
  ok_pass();
  ASSERT_TRUE(engine_.state.dirs.count("d"));
  fs::remove(local("d"));
  memory_.probe = [&](std::string_view step) {
    if (step != "rmdir-remote") return;
    ts::Fault gone;
    gone.method = "GET";
    gone.path = "/api/tree";
    gone.status = 404;
    gone.body = R"({"error":"not_found","message":"introuvable"})";
    server_->add_fault(gone);
  };
  log::Capture cap("ostrel_client::engine=info");
  PassStats s = ok_pass();
  memory_.probe = nullptr;
  EXPECT_EQ(s.del_remote, 1u);
  EXPECT_EQ(s.failures, 0u);
  EXPECT_FALSE(engine_.state.dirs.count("d"));
  ASSERT_FALSE(engine_.status.recent.empty());
  EXPECT_EQ(engine_.status.recent.front().kind, "del_remote");
  EXPECT_EQ(engine_.status.recent.front().path, "d/");
  const auto lines = cap.messages("ostrel_client::engine");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "✗ serveur : dossier d"), lines.end());
  EXPECT_TRUE(requests("DELETE").empty());
}

// A file deleted on the server keeps its read-only state when its trash
// folder cannot be made: the state is changed only on the way into the trash.
TEST_F(InstallTest, LocalDeletionKeepsReadOnlyWhenTheTrashCannotBeMade) {
  put_server("r.txt", "read only");
  ok_pass();
  ASSERT_EQ(::chmod(local("r.txt").c_str(), 0444), 0);
  write_file(tmp_ / "config" / "blocker", "a file, not a folder");
  engine_.trash = tmp_ / "config" / "blocker" / "corbeille";
  ASSERT_TRUE(server_->remove(kUser, "Sync/r.txt").ok());
  PassStats s = ok_pass();
  EXPECT_EQ(s.failures, 1u);
  EXPECT_EQ(s.del_local, 0u);
  EXPECT_EQ(get_local("r.txt"), "read only");
  EXPECT_TRUE(is_read_only(local("r.txt")));
}

// Downloads take their names in the order of their transfers, and only once
// their bytes are on the disk, while later transfers go on: a kill at any step
// of a run longer than the flushes waited for at once leaves, at the real
// names, only whole files, the first ones of that order; the engine opened
// again from disk fetches just the others.
TEST_F(InstallTest, KilledRunOfDownloadsLeavesOnlyWholeFilesInTransferOrder) {
  constexpr int kFiles = 45;
  const auto content = [](int i) { return std::string(3000 + 7 * i, static_cast<char>('a' + i % 26)); };
  int folder = 0;
  for (const std::string kill_at : {"download", "download:written", "download:rename"}) {
    for (const int nth : {1, 17, 40}) {
      SCOPED_TRACE(kill_at + " #" + std::to_string(nth));
      const std::string dir = "run" + std::to_string(++folder) + "/";
      std::vector<std::string> names;
      for (int i = 0; i < kFiles; ++i) {
        names.push_back(dir + "f" + std::to_string(100 + i) + ".bin");
        put_server(names.back(), content(i));
      }
      int seen = 0;
      memory_.probe = [&](std::string_view step) {
        if (step == kill_at && ++seen == nth) throw Killed{};
      };
      EXPECT_THROW(pass(), Killed);
      memory_.probe = nullptr;

      int installed = 0;
      while (installed < kFiles && fs::exists(local(names[installed]))) ++installed;
      for (int i = 0; i < kFiles; ++i) {
        SCOPED_TRACE(names[i]);
        if (i < installed) {
          EXPECT_EQ(get_local(names[i]), content(i));
        } else {
          EXPECT_FALSE(fs::exists(local(names[i])));
        }
      }
      if (kill_at == "download:rename") {
        EXPECT_EQ(installed, nth - 1);
      } else {
        EXPECT_LE(installed, nth - 1);
      }

      engine_ = make_engine();
      memory_ = PassMemory{};
      server_->clear_requests();
      PassStats s = ok_pass();
      EXPECT_EQ(requests("GET", "/api/files/Sync/" + dir).size(), static_cast<std::size_t>(kFiles - installed));
      EXPECT_EQ(s.down, static_cast<std::uint64_t>(kFiles - installed));
      for (int i = 0; i < kFiles; ++i) EXPECT_EQ(get_local(names[i]), content(i)) << names[i];
      EXPECT_TRUE(leftovers().empty());
    }
  }
}

// A download the server refuses leaves nothing behind in a folder that is
// there already, where its partial file is made while the request waits, nor
// in one made on the way; the next pass, with the server well again, fetches
// both whole.
TEST_F(InstallTest, RefusedDownloadsLeaveNoPartialFile) {
  put_server("d/first.txt", "already here");
  ok_pass();
  ASSERT_EQ(get_local("d/first.txt"), "already here");
  put_server("d/x.txt", "into an existing folder");
  put_server("n/y.txt", "into a new folder");
  for (const char* path : {"/api/files/Sync/d/x.txt", "/api/files/Sync/n/y.txt"}) {
    ts::Fault refused;
    refused.method = "GET";
    refused.path = path;
    refused.times = -1;
    refused.status = 403;
    refused.body = R"({"error":"forbidden","message":"accès refusé"})";
    server_->add_fault(refused);
  }
  PassStats s = ok_pass();
  EXPECT_EQ(s.down, 0u);
  EXPECT_EQ(s.failures, 2u);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(fs::exists(local("d/x.txt")));
  EXPECT_FALSE(fs::exists(local("n/y.txt")));

  server_->clear_faults();
  engine_.full_pass_due = true;
  EXPECT_EQ(ok_pass().down, 2u);
  EXPECT_EQ(get_local("d/x.txt"), "into an existing folder");
  EXPECT_EQ(get_local("n/y.txt"), "into a new folder");
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace ostrel::test
