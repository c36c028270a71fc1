#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "api/entry.hpp"
#include "support/log.hpp"
#include "sync_fixture.hpp"

namespace ostrel::test {
namespace {

const char* kCopy = "r9 (conflit – PC-Bureau – 2024-05-03 14h07).txt";

class PassTest : public SyncFixture {};

// Every row of the decision table, each on its own path, in one pass.
TEST_F(PassTest, DecisionTable) {
  for (const char* f : {"r1", "r2", "r3", "r6", "r8a", "r8c", "r9"}) put_server(std::string(f) + ".txt", std::string(f) + " v1");
  put_server("ro/r4.txt", "r4 v1");
  put_server("ro/r7.txt", "r7 v1");
  ASSERT_TRUE(server_->set_share(kUser, "Sync/ro", "paul", 1).ok());
  PassStats first = ok_pass();
  EXPECT_EQ(first.down, 9u);
  EXPECT_EQ(first.failures, 0u);
  EXPECT_FALSE(is_read_only(local("r1.txt")));

  put_server("r1.txt", "r1 server v2");                             // row 1
  ASSERT_TRUE(server_->remove(kUser, "Sync/r2.txt").ok());          // row 2
  fs::remove(local("r3.txt"));                                      // row 3
  put_server("r3.txt", "r3 server v2");
  fs::remove(local("ro/r4.txt"));                                   // row 4
  fs::remove(local("r6.txt"));                                      // row 6
  ::chmod(local("ro/r7.txt").c_str(), 0644);                        // row 7
  put_local("ro/r7.txt", "r7 local edit");
  put_local("r8a.txt", "r8a local v2");                             // row 8
  put_local("r8b.txt", "r8b new here");
  ASSERT_TRUE(server_->remove(kUser, "Sync/r8c.txt").ok());
  put_local("r8c.txt", "r8c local v2");
  put_local("r9.txt", "r9 local edit");                             // row 9
  put_server("r9.txt", "r9 server edit");
  put_local("same.txt", "same both sides");                         // in step, no base
  put_server("same.txt", "same both sides");
  put_server("new.txt", "new on server");                           // row 1, no base
  server_->clear_requests();

  log::Capture cap;
  PassStats s = ok_pass();
  EXPECT_EQ(s.down, 5u);  // r1, r3, ro/r4, new, r9 after its copy
  EXPECT_EQ(s.up, 3u);    // r8a, r8b, r8c
  EXPECT_EQ(s.del_remote, 1u);
  EXPECT_EQ(s.del_local, 1u);
  EXPECT_EQ(s.conflicts, 1u);
  EXPECT_EQ(s.failures, 1u);
  EXPECT_TRUE(s.again);

  struct Want {
    const char* rel;
    std::optional<std::string> local, server;
  } want[] = {
      {"r1.txt", "r1 server v2", "r1 server v2"},
      {"r2.txt", std::nullopt, std::nullopt},
      {"r3.txt", "r3 server v2", "r3 server v2"},
      {"ro/r4.txt", "r4 v1", "r4 v1"},
      {"r6.txt", std::nullopt, std::nullopt},
      {"ro/r7.txt", "r7 local edit", "r7 v1"},
      {"r8a.txt", "r8a local v2", "r8a local v2"},
      {"r8b.txt", "r8b new here", "r8b new here"},
      {"r8c.txt", "r8c local v2", "r8c local v2"},
      {"r9.txt", "r9 server edit", "r9 server edit"},
      {kCopy, "r9 local edit", std::nullopt},
      {"same.txt", "same both sides", "same both sides"},
      {"new.txt", "new on server", "new on server"},
  };
  for (const auto& w : want) {
    const bool present = fs::exists(local(w.rel));
    EXPECT_EQ(present, w.local.has_value()) << w.rel;
    if (present && w.local) {
      EXPECT_EQ(get_local(w.rel), *w.local) << w.rel;
    }
    EXPECT_EQ(get_server(w.rel), w.server) << w.rel;
  }

  // Row 2 went to the trash, under a dated folder.
  const auto trashed = trash_files();
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_EQ(read_file(trashed[0]), "r2 v1");
  EXPECT_EQ(trashed[0].parent_path().filename(), "2024-05-03_140712");

  // Row 7: refused with its text, nothing sent under the read-only share.
  ASSERT_EQ(error_paths(engine_), std::vector<std::string>{"ro/r7.txt"});
  EXPECT_EQ(engine_.pass_errors[0].message, "dossier partagé en lecture seule : modification non envoyée");
  EXPECT_TRUE(requests("PUT", "/api/files/Sync/ro").empty());
  EXPECT_TRUE(is_read_only(local("ro/r7.txt")));  // made read-only at every pass

  // In step: the base is recorded without a transfer.
  EXPECT_EQ(engine_.state.files.at("same.txt").hash, hash_of("same both sides"));
  EXPECT_TRUE(requests("GET", "/api/files/Sync/same").empty());
  EXPECT_TRUE(requests("PUT", "/api/files/Sync/same").empty());

  // Row 8 with no server version: an empty x-ostrel-base.
  for (const auto& r : server_->requests()) {
    if (r.method == "PUT" && r.path == "/api/files/Sync/r8b.txt") {
      ASSERT_NE(r.header("x-ostrel-base"), nullptr);
      EXPECT_EQ(*r.header("x-ostrel-base"), "");
    }
  }

  // Row 9: the copy's exact name, its pair, the warning.
  EXPECT_EQ(engine_.state.conflicts.at(kCopy), "r9.txt");
  const auto warns = cap.messages("ostrel_client::engine");
  EXPECT_NE(std::find(warns.begin(), warns.end(),
                      std::string("⚠️  conflit sur r9.txt : version locale gardée sous « ") + kCopy + " »"),
            warns.end());

  // The next pass uploads the copy and makes no new conflict.
  PassStats next = ok_pass();
  EXPECT_EQ(next.up, 1u);
  EXPECT_EQ(next.conflicts, 0u);
  EXPECT_EQ(get_server(kCopy), "r9 local edit");
  EXPECT_EQ(engine_.state.conflicts.size(), 1u);
  EXPECT_EQ(next.failures, 1u);  // the read-only refusal comes back every pass
  EXPECT_TRUE(is_read_only(local("ro/r4.txt")));
}

TEST_F(PassTest, SecondConflictInTheSameMinuteNeverReplacesTheFirstCopy) {
  put_server("a.txt", "base");
  ok_pass();
  for (int round = 1; round <= 2; ++round) {
    put_local("a.txt", "local " + std::to_string(round));
    put_server("a.txt", "server " + std::to_string(round));
    EXPECT_EQ(ok_pass().conflicts, 1u);
  }
  EXPECT_EQ(get_local("a (conflit – PC-Bureau – 2024-05-03 14h07).txt"), "local 1");
  EXPECT_EQ(get_local("a (conflit – PC-Bureau – 2024-05-03 14h07) (2).txt"), "local 2");
  EXPECT_EQ(get_local("a.txt"), "server 2");
}

struct GuardCase {
  int known;
  int vanished;
  bool hold;
};

// The case as its test name shows it (without this, its raw bytes, padding included).
void PrintTo(const GuardCase& c, std::ostream* os) {
  *os << c.known << " known, " << c.vanished << " vanished, " << (c.hold ? "held" : "not held");
}

class GuardTest : public SyncFixture, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(GuardTest, HoldsAtItsExactThresholds) {
  const GuardCase c = GetParam();
  for (int i = 0; i < c.known; ++i) put_local("f" + std::to_string(100 + i) + ".txt", "content " + std::to_string(i));
  ASSERT_EQ(ok_pass().up, static_cast<std::uint64_t>(c.known));
  for (int i = 0; i < c.vanished; ++i) fs::remove(local("f" + std::to_string(100 + i) + ".txt"));
  server_->clear_requests();
  log::Capture cap;
  PassStats s = ok_pass();
  if (c.hold) {
    EXPECT_EQ(s.del_remote, 0u);
    EXPECT_TRUE(requests("DELETE").empty());
    EXPECT_EQ(engine_.held_back.size(), static_cast<std::size_t>(c.vanished));
    EXPECT_EQ(engine_.state.files.size(), static_cast<std::size_t>(c.known));  // row 5 keeps the bases
    const auto w = cap.messages("ostrel_client::engine");
    EXPECT_NE(std::find(w.begin(), w.end(),
                        std::to_string(c.vanished) +
                            " fichier(s) disparus de cet ordinateur : suppression sur le serveur en attente de "
                            "confirmation"),
              w.end());
  } else {
    EXPECT_EQ(s.del_remote, static_cast<std::uint64_t>(c.vanished));
    EXPECT_TRUE(engine_.held_back.empty());
    EXPECT_FALSE(get_server("f100.txt"));
  }
}

INSTANTIATE_TEST_SUITE_P(Thresholds, GuardTest,
                         ::testing::Values(GuardCase{19, 19, false}, GuardCase{40, 20, true},
                                           GuardCase{41, 20, false}));

TEST_F(PassTest, GuardRefusalBringsFilesBackAndConfirmationDeletesThem) {
  for (int i = 0; i < 30; ++i) put_local("d/f" + std::to_string(i) + ".txt", "c" + std::to_string(i));
  ok_pass();
  fs::remove_all(local("d"));
  ok_pass();
  ASSERT_EQ(engine_.held_back.size(), 30u);
  EXPECT_TRUE(get_server("d/f0.txt"));
  EXPECT_TRUE(server_->entry(kUser, "Sync/d"));  // no folder deleted while held

  // Refusal: the bases go, the files come back.
  for (const auto& p : engine_.held_back) engine_.state.files.erase(p);
  engine_.held_back.clear();
  PassStats back = ok_pass();
  EXPECT_EQ(back.down, 30u);
  EXPECT_EQ(get_local("d/f7.txt"), "c7");

  // Deleted again, held, then confirmed.
  fs::remove_all(local("d"));
  ok_pass();
  ASSERT_EQ(engine_.held_back.size(), 30u);
  engine_.mass_delete_confirmed = true;
  PassStats gone = ok_pass();
  EXPECT_EQ(gone.del_remote, 31u);  // the files and their folder
  EXPECT_FALSE(engine_.mass_delete_confirmed);
  EXPECT_TRUE(engine_.held_back.empty());
  EXPECT_FALSE(server_->entry(kUser, "Sync/d"));
}

TEST_F(PassTest, WrongContentIsThrownAwayThenGivenUp) {
  put_server("x.txt", "the real content");
  ts::Fault f;
  f.method = "GET";
  f.path = "/api/files/Sync/x.txt";
  f.times = -1;
  f.status = 200;
  f.body = "something else!";
  f.content_type = "application/octet-stream";
  server_->add_fault(f);
  for (int i = 0; i < 3; ++i) {
    PassStats s = ok_pass();
    EXPECT_EQ(s.down, 0u);
    EXPECT_TRUE(s.again);
    EXPECT_EQ(s.failures, 0u);
    EXPECT_FALSE(fs::exists(local("x.txt")));
    EXPECT_FALSE(fs::exists(local(".x.txt.ostrel-part")));
    EXPECT_FALSE(engine_.state.files.count("x.txt"));
  }
  server_->clear_requests();
  PassStats given_up = ok_pass();
  EXPECT_EQ(given_up.failures, 1u);
  EXPECT_FALSE(given_up.again);
  EXPECT_TRUE(requests("GET", "/api/files/").empty());
  ASSERT_EQ(error_paths(engine_), std::vector<std::string>{"x.txt"});

  // A new version on the server is tried again.
  server_->clear_faults();
  put_server("x.txt", "a newer real content");
  EXPECT_EQ(ok_pass().down, 1u);
  EXPECT_EQ(get_local("x.txt"), "a newer real content");
}

TEST_F(PassTest, BodyLongerThanListedIsCutOff) {
  put_server("x.txt", "short");
  ts::Fault f;
  f.method = "GET";
  f.path = "/api/files/Sync/x.txt";
  f.status = 200;
  f.body = std::string(1 << 20, 'z');
  f.content_type = "application/octet-stream";
  server_->add_fault(f);
  PassStats s = ok_pass();
  EXPECT_EQ(s.down, 0u);
  EXPECT_TRUE(s.again);
  EXPECT_FALSE(fs::exists(local("x.txt")));
  EXPECT_FALSE(fs::exists(local(".x.txt.ostrel-part")));
}

TEST_F(PassTest, LocalChangeDuringTheDownloadKeepsTheLocalFile) {
  put_server("y.txt", "v1");
  ok_pass();
  put_server("y.txt", "server v2");
  memory_.probe = [&](std::string_view step) {
    if (step == "download:written") put_local("y.txt", "edited while downloading");
  };
  PassStats s = ok_pass();
  memory_.probe = nullptr;
  EXPECT_EQ(s.down, 0u);
  EXPECT_TRUE(s.again);
  EXPECT_EQ(get_local("y.txt"), "edited while downloading");
  EXPECT_FALSE(fs::exists(local(".y.txt.ostrel-part")));
  // The next pass sees both changes: a conflict, nothing lost.
  EXPECT_EQ(ok_pass().conflicts, 1u);
  EXPECT_EQ(get_local("y (conflit – PC-Bureau – 2024-05-03 14h07).txt"), "edited while downloading");
  EXPECT_EQ(get_local("y.txt"), "server v2");
}

TEST_F(PassTest, RefusedSessionMidPassSavesTheState) {
  for (const char* f : {"a.txt", "b.txt", "c.txt", "d.txt"}) put_local(f, std::string("content of ") + f);
  refuse_session_at("PUT", "/api/files/Sync/c.txt");
  auto r = pass();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_refused_session(r.error()));
  const State saved = load_state(engine_.state_path);
  EXPECT_TRUE(saved.files.count("a.txt"));
  EXPECT_TRUE(saved.files.count("b.txt"));
  EXPECT_FALSE(saved.files.count("c.txt"));
  EXPECT_FALSE(saved.files.count("d.txt"));
  EXPECT_TRUE(get_server("b.txt"));
  EXPECT_FALSE(get_server("d.txt"));
}

// Each upload goes out as the one before has its reply. One the server
// refuses holds back the next only until the pass has seen the refusal: then
// the next one goes out on its own, and those after it follow as before.
// Every file is sent once, in order, and the state records what the server took.
TEST_F(PassTest, UploadRefusedAmidARunHoldsNothingBackForGood) {
  constexpr int kFiles = 12;
  auto name = [](int i) { return "r/a" + std::to_string(10 + i) + ".txt"; };
  for (int i = 0; i < kFiles; ++i) put_local(name(i), "contenu " + std::to_string(i));
  struct Case {
    int refused;  // the files refused, one after the other from this one
    int count;
    int status;
  };
  for (const Case c : {Case{4, 1, 500}, Case{4, 3, 503}, Case{0, 1, 413}, Case{kFiles - 1, 1, 500}}) {
    SCOPED_TRACE("refused from " + std::to_string(c.refused) + ", " + std::to_string(c.count) + " file(s)");
    server_->clear_faults();
    (void)server_->remove(kUser, "Sync/r");
    server_->clear_requests();
    fs::remove(engine_.state_path);
    engine_ = make_engine();
    memory_ = PassMemory{};
    for (int i = c.refused; i < c.refused + c.count; ++i) {
      ts::Fault f;
      f.method = "PUT";
      f.path = "/api/files/Sync/" + name(i);
      f.status = c.status;
      server_->add_fault(f);
    }
    PassStats s = ok_pass();
    EXPECT_EQ(s.up, static_cast<std::uint64_t>(kFiles - c.count + 1));  // and the folder
    EXPECT_EQ(s.failures, static_cast<std::uint64_t>(c.count));
    std::vector<std::string> expected;
    for (int i = 0; i < kFiles; ++i) expected.push_back("/api/files/Sync/" + name(i));
    EXPECT_EQ(requests("PUT"), expected);
    for (int i = 0; i < kFiles; ++i) {
      const bool refused = i >= c.refused && i < c.refused + c.count;
      EXPECT_EQ(get_server(name(i)).has_value(), !refused) << name(i);
      EXPECT_EQ(engine_.state.files.count(name(i)), refused ? 0u : 1u) << name(i);
    }
  }
}

// An upload waits for the reply to the one before it. A file replaced or
// removed meanwhile (a save by rename, as most editors make it), after its
// hash was read and before its upload goes out or while it waits its turn,
// never sends the version that left its name, nor the new one under the hash
// of the old: no item error, and the next pass sends the file as it is.
TEST_F(PassTest, FileReplacedWhileItsUploadWaitsItsTurnIsNotSentAsItWas) {
  const std::string kNew = "remplacé pendant l'attente";
  // "upload": the file is hashed and about to be handed over; "upload:started":
  // handed over, it waits for the reply to the one before.
  for (const std::string hold : {"upload", "upload:started"}) {
    SCOPED_TRACE(hold);
    const std::string dir = hold == "upload" ? "h" : "w";
    auto name = [&](int i) { return dir + "/a" + std::to_string(10 + i) + ".txt"; };
    for (int i = 0; i < 8; ++i) put_local(name(i), "version une " + std::to_string(i));
    // The reply to the upload before each changed file comes late: the change
    // is made while that file waits for its turn.
    const std::map<int, std::string> changes = {{3, "replaced"}, {6, "removed"}};
    for (const auto& [at, how] : changes) {
      ts::Fault slow;
      slow.method = "PUT";
      slow.path = "/api/files/Sync/" + name(at - 1);
      slow.delay_ms = 500;
      server_->add_fault(slow);
    }
    int seen = 0;
    memory_.probe = [&](std::string_view step) {
      if (step != hold) return;
      const auto change = changes.find(seen++);
      if (change == changes.end()) return;
      const std::string rel = name(change->first);
      if (change->second == "replaced") {
        put_local(rel + ".new", kNew);
        fs::rename(local(rel + ".new"), local(rel));
      } else {
        fs::remove(local(rel));
      }
    };
    server_->clear_requests();
    PassStats s = ok_pass();
    memory_.probe = nullptr;
    EXPECT_EQ(seen, 8);
    EXPECT_EQ(s.failures, 0u) << (s.failures ? engine_.pass_errors.front().message : "");
    EXPECT_TRUE(s.again || get_server(name(3)) == kNew);
    EXPECT_FALSE(get_server(name(6)));
    // Every upload of the replaced file names the hash of what it sends.
    for (const auto& r : server_->requests()) {
      if (r.method != "PUT" || r.path != "/api/files/Sync/" + name(3)) continue;
      ASSERT_NE(r.header("x-ostrel-hash"), nullptr);
      EXPECT_EQ(*r.header("x-ostrel-hash"), hash_of(kNew));
    }
    EXPECT_TRUE(requests("PUT", "/api/files/Sync/" + name(6)).empty());
    // Then every file ends as it is on this computer.
    PassStats next = ok_pass();
    EXPECT_EQ(next.failures, 0u);
    EXPECT_EQ(get_server(name(3)), kNew);
    EXPECT_FALSE(get_server(name(6)));
    for (int i : {0, 1, 2, 4, 5, 7}) EXPECT_EQ(get_server(name(i)), get_local(name(i))) << name(i);
  }
}

// A file that changes size in place while its upload waits for its turn
// sends neither more nor fewer bytes than it announced: cut short, the upload
// fails at once (nothing waits for bytes that will never come); grown, what
// goes is the version hashed. Either way the next pass sends the file as it is.
TEST_F(PassTest, FileResizedInPlaceWhileItsUploadWaitsNeverHangsThePass) {
  for (const bool shorter : {true, false}) {
    SCOPED_TRACE(shorter ? "shorter" : "longer");
    const std::string dir = shorter ? "s" : "l";
    const std::string rel = dir + "/t.txt";
    put_local(dir + "/a.txt", "before it");
    put_local(rel, std::string(64 * 1024, 'a'));
    ts::Fault slow;  // the reply to the upload before it comes late
    slow.method = "PUT";
    slow.path = "/api/files/Sync/" + dir + "/a.txt";
    slow.delay_ms = 500;
    server_->add_fault(slow);
    // The change comes as the file's upload, the second, is handed over.
    int started = 0;
    memory_.probe = [&](std::string_view step) {
      if (step != "upload:started" || ++started != 2) return;
      if (shorter) {
        fs::resize_file(local(rel), 3);
      } else {
        std::ofstream(local(rel), std::ios::binary | std::ios::app) << std::string(32 * 1024, 'b');
      }
    };
    (void)pass();
    memory_.probe = nullptr;
    const auto sent = get_server(rel);
    EXPECT_TRUE(shorter ? !sent : !sent || *sent == std::string(64 * 1024, 'a'));
    ok_pass();
    EXPECT_TRUE(get_server(rel) == get_local(rel));
  }
}

TEST_F(PassTest, HostileListingIsRefusedAndNothingLeavesTheRoot) {
  put_server("good.txt", "good");
  std::string body = "[";
  auto add = [&](const std::string& path, bool dir, const std::string& content) {
    Entry e;
    e.id = "e" + std::to_string(body.size());
    e.path = path;
    e.name = path;
    e.is_dir = dir;
    e.size = static_cast<std::int64_t>(content.size());
    if (!dir) e.hash = hash_of(content);
    e.mtime = 1700000000000;
    e.version = 1;
    if (body.size() > 1) body += ",";
    body += entry_to_json(e);
  };
  add("Sync", true, "");
  add("Sync/good.txt", false, "good");
  const std::vector<std::string> hostile = {
      "Sync/../evil1.txt", "Sync/a/../../evil2.txt", "Sync//evil3.txt", "/Sync/evil4.txt",
      "Sync/a\\..\\..\\evil5.txt", "Sync/./evil6.txt", std::string("Sync/evil7\0.txt", 16), "Sync/..",
      "Sync/evil8.txt/"};
  for (const auto& h : hostile) add(h, false, "evil");
  add("Sync/..", true, "");
  body += "]";
  ts::Fault f;
  f.method = "GET";
  f.path = "/api/tree";
  f.times = -1;
  f.status = 200;
  f.body = body;
  server_->add_fault(f);
  ts::Fault evil;
  evil.method = "GET";
  evil.path = "*evil*";
  evil.times = -1;
  evil.status = 200;
  evil.body = "evil";
  server_->add_fault(evil);

  PassStats s = ok_pass();
  EXPECT_EQ(s.down, 1u);
  EXPECT_EQ(get_local("good.txt"), "good");
  EXPECT_EQ(s.failures, hostile.size() + 1);
  for (const auto& i : engine_.pass_errors) {
    EXPECT_EQ(i.message, "chemin refusé : le serveur a listé un chemin qui sortirait du dossier");
  }
  for (const auto& r : server_->requests()) EXPECT_EQ(r.path.find("evil"), std::string::npos) << r.path;
  EXPECT_TRUE(outside_untouched());
  std::set<std::string> top;
  for (auto& e : fs::directory_iterator(tmp_.path())) top.insert(e.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{"config", "outside", "server", "sync"}));
  std::set<std::string> in_root;
  for (auto& e : fs::recursive_directory_iterator(engine_.local_root)) in_root.insert(e.path().filename().string());
  EXPECT_EQ(in_root, (std::set<std::string>{"good.txt"}));
}

// A local name that the server would list as leaving the folder (a `\`, a
// name whose text is over 255 bytes once its bytes that are not UTF-8 read as
// U+FFFD) is an item error of its path, pass after pass: nothing under it is
// sent, it stays where it is, nothing goes to the trash. The same holds where
// an earlier upload put it on the server and in the state.
TEST_F(PassTest, LocalNameTheServerWouldRefuseStaysHomeAndIsNeverSent) {
  const std::string long_raw(90, '\xff');  // 270 bytes as text
  std::string long_text;
  for (int i = 0; i < 90; ++i) long_text += "\xef\xbf\xbd";
  put_local("a\\b.txt", "antislash");
  put_local("dir\\x/inner.txt", "dans le dossier");
  put_local("dir\\x/sub/deep.txt", "plus bas");
  fs::create_directories(local("e\\mpty"));
  put_local("ok/c\\d.txt", "dans ok");
  put_local("ok/good.txt", "bon");
  put_local(long_raw, "nom trop long");
  // Uploaded by an earlier version: on the server and in the state.
  put_local("old\\up.txt", "déjà envoyé");
  put_server("old\\up.txt", "déjà envoyé");
  engine_.state.files.insert_or_assign("old\\up.txt", Base{hash_of("déjà envoyé"), 14, 1700000000000});
  const auto message = [](const std::string& path) {
    return "« " + path + " » est un nom que le serveur refuse (il contient « \\ » ou dépasse 255 octets) : non "
           "envoyé, laissé sur cet ordinateur";
  };
  const std::map<std::string, std::string> refused = {
      {"a\\b.txt", message("a\\b.txt")},       {"dir\\x", message("dir\\x")},
      {"e\\mpty", message("e\\mpty")},         {"ok/c\\d.txt", message("ok/c\\d.txt")},
      {long_text, message(long_text)},         {"old\\up.txt", message("old\\up.txt")}};
  const std::set<std::string> server_before = {"Sync", "Sync/old\\up.txt"};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("pass " + std::to_string(round + 1));
    server_->clear_requests();
    const PassStats s = ok_pass();
    EXPECT_EQ(s.up, round == 0 ? 2u : 0u);  // the folder "ok" and its good.txt
    EXPECT_EQ(s.del_remote + s.del_local + s.down + s.conflicts, 0u);
    EXPECT_FALSE(s.again);
    std::map<std::string, std::string> errors;
    for (const auto& i : engine_.pass_errors) {
      if (i.message != "chemin refusé : le serveur a listé un chemin qui sortirait du dossier") {
        errors[i.path] = i.message;
      }
    }
    EXPECT_EQ(errors, refused);
    EXPECT_EQ(s.failures, refused.size() + 1);  // and the listed "Sync/old\up.txt"
    std::set<std::string> writes;
    for (const auto& r : server_->requests()) {
      if (r.method != "GET") writes.insert(r.method + " " + r.path);
    }
    const std::set<std::string> first = {"POST /api/dirs/Sync/ok", "PUT /api/files/Sync/ok/good.txt"};
    EXPECT_EQ(writes, round == 0 ? first : std::set<std::string>{});
    std::set<std::string> on_server;
    for (const auto& e : server_->entries(kUser)) on_server.insert(e.path);
    std::set<std::string> want = server_before;
    want.insert({"Sync/ok", "Sync/ok/good.txt"});
    EXPECT_EQ(on_server, want);
    EXPECT_EQ(get_local("a\\b.txt"), "antislash");
    EXPECT_EQ(get_local("dir\\x/inner.txt"), "dans le dossier");
    EXPECT_EQ(get_local("dir\\x/sub/deep.txt"), "plus bas");
    EXPECT_TRUE(fs::is_directory(local("e\\mpty")));
    EXPECT_EQ(get_local("ok/c\\d.txt"), "dans ok");
    EXPECT_EQ(get_local(long_raw), "nom trop long");
    EXPECT_EQ(get_local("old\\up.txt"), "déjà envoyé");
    EXPECT_TRUE(trash_files().empty());
    for (const auto& [path, base] : engine_.state.files) EXPECT_EQ(path, "ok/good.txt");
  }
}

TEST_F(PassTest, LinkedFolderCannotRedirectADownload) {
  fs::create_directory_symlink(tmp_ / "outside", local("docs"));
  fs::create_symlink(tmp_ / "outside" / "canary.txt", local("leak.txt"));
  put_server("docs/canary.txt", "overwritten?");
  put_server("docs/new.txt", "planted?");
  PassStats s = ok_pass();
  EXPECT_EQ(s.down, 0u);
  EXPECT_GE(s.failures, 2u);
  EXPECT_TRUE(outside_untouched());
  EXPECT_TRUE(fs::is_symlink(local("docs")));
  EXPECT_TRUE(requests("PUT").empty());  // the link to a file outside is never uploaded
}

TEST_F(PassTest, FolderDeletionKeepsWhatTheServerHoldsUnsyncedOrExcluded) {
  engine_.rules.unsynced = {"proj/keep"};
  engine_.rules.excludes = {"node_modules"};
  put_server("proj/a.txt", "a");
  put_server("proj/keep/precious.txt", "not synced here");
  put_server("proj/lib/node_modules/dep.js", "excluded here");
  ok_pass();
  EXPECT_EQ(get_local("proj/a.txt"), "a");
  EXPECT_FALSE(fs::exists(local("proj/keep")));
  ASSERT_TRUE(engine_.state.dirs.count("proj"));
  ASSERT_TRUE(engine_.state.dirs.count("proj/lib"));

  fs::remove_all(local("proj"));
  PassStats s = ok_pass();
  EXPECT_EQ(s.del_remote, 1u);  // proj/a.txt only
  EXPECT_FALSE(get_server("proj/a.txt"));
  EXPECT_EQ(get_server("proj/keep/precious.txt"), "not synced here");
  EXPECT_EQ(get_server("proj/lib/node_modules/dep.js"), "excluded here");
  EXPECT_TRUE(requests("DELETE", "/api/files/Sync/proj/keep").empty());
  for (const auto& p : requests("DELETE")) {
    EXPECT_NE(p, "/api/files/Sync/proj");
    EXPECT_NE(p, "/api/files/Sync/proj/lib");
  }
}

TEST_F(PassTest, EmptyFolderDeletedLocallyGoesOnTheServerToo) {
  fs::create_directories(local("empty/inner"));
  PassStats made = ok_pass();
  EXPECT_EQ(made.up, 2u);
  EXPECT_TRUE(server_->entry(kUser, "Sync/empty/inner"));
  fs::remove_all(local("empty"));
  PassStats s = ok_pass();
  EXPECT_EQ(s.del_remote, 1u);  // the deepest first; its parent leaves the known folders
  EXPECT_FALSE(server_->entry(kUser, "Sync/empty/inner"));
}

// A file deleted on this computer goes on the server only as the file it
// was: when another device put a folder with content at its name while the
// pass ran (after the listing that showed the file), the deletion is not sent,
// and the folder comes down as any new folder of the server.
TEST_F(PassTest, FileDeletionNeverTakesAFolderTheServerPutAtItsName) {
  put_local("a.txt", "avant");
  put_local("d4", "mon fichier");
  put_local("d6/e.txt", "mon autre fichier");
  put_local("d7", "un troisième");
  ok_pass();
  ASSERT_EQ(get_server("d4"), "mon fichier");
  for (const char* rel : {"d4", "d6/e.txt", "d7"}) fs::remove(local(rel));
  // Each file is replaced on the server as the pass reaches its deletion: by
  // a folder holding a file, by one holding an empty folder, by an empty one.
  const auto still_file = [&](const std::string& rel) {
    const auto e = server_->entry(kUser, "Sync/" + rel);
    return e && !e->is_dir;
  };
  memory_.probe = [&](std::string_view step) {
    if (step != "delete") return;
    const char* rel = still_file("d4") ? "d4" : still_file("d6/e.txt") ? "d6/e.txt" : "d7";
    ASSERT_TRUE(server_->remove(kUser, std::string("Sync/") + rel).ok());
    if (rel == std::string("d4")) {
      put_server("d4/d5", "écrit par un autre appareil");
    } else if (rel == std::string("d6/e.txt")) {
      ASSERT_TRUE(server_->make_dir(kUser, "Sync/d6/e.txt/vide").ok());
    } else {
      ASSERT_TRUE(server_->make_dir(kUser, "Sync/d7").ok());
    }
  };
  PassStats s = ok_pass();
  memory_.probe = nullptr;
  EXPECT_EQ(s.del_remote, 0u);
  EXPECT_EQ(s.failures, 0u);
  EXPECT_TRUE(s.again);
  // Each deletion named the file's version, which the folder is not: refused.
  for (const auto& r : server_->requests()) {
    if (r.method == "DELETE") {
      EXPECT_EQ(r.status, 409) << r.path;
    }
  }
  EXPECT_EQ(get_server("d4/d5"), "écrit par un autre appareil");
  EXPECT_TRUE(server_->entry(kUser, "Sync/d6/e.txt/vide"));
  EXPECT_TRUE(server_->entry(kUser, "Sync/d7"));
  ok_pass();
  EXPECT_EQ(get_local("d4/d5"), "écrit par un autre appareil");
  EXPECT_TRUE(fs::is_directory(local("d6/e.txt/vide")));
  EXPECT_TRUE(fs::is_directory(local("d7")));
  EXPECT_EQ(get_local("a.txt"), "avant");
}

TEST_F(PassTest, SharedFolderDeletedHereIsLeftNotEmptied) {
  put_server("shared/a.txt", "a");
  put_server("shared/b.txt", "b");
  ASSERT_TRUE(server_->set_share(kUser, "Sync/shared", "paul", std::nullopt).ok());
  ok_pass();
  ASSERT_EQ(get_local("shared/a.txt"), "a");
  fs::remove_all(local("shared"));
  server_->clear_requests();
  log::Capture cap;
  PassStats s = ok_pass();
  EXPECT_EQ(requests("DELETE"), std::vector<std::string>{"/api/files/Sync/shared"});
  EXPECT_EQ(s.del_remote, 0u);
  EXPECT_FALSE(engine_.state.files.count("shared/a.txt"));
  EXPECT_EQ(engine_.status.recent.front().kind, "del_local");
  EXPECT_EQ(engine_.status.recent.front().path, "shared");
  const auto lines = cap.messages("ostrel_client::engine");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "partage « shared » quitté (dossier supprimé sur ce poste)"),
            lines.end());
}

TEST_F(PassTest, UploadMeetingChangedOnServerIsRetriedThenGivenUp) {
  put_local("z.txt", "mine");
  ts::Fault f;
  f.method = "PUT";
  f.path = "/api/files/Sync/z.txt";
  f.times = -1;
  f.status = 409;
  f.body = R"({"error":"changed_on_server","message":"le fichier a été modifié sur le serveur"})";
  server_->add_fault(f);
  for (int i = 0; i < 3; ++i) {
    PassStats s = ok_pass();
    EXPECT_TRUE(s.again);
    EXPECT_EQ(s.failures, 0u);
  }
  server_->clear_requests();
  PassStats s = ok_pass();
  EXPECT_EQ(s.failures, 1u);
  EXPECT_TRUE(requests("PUT").empty());
  // A new local version is sent again.
  server_->clear_faults();
  put_local("z.txt", "mine, edited");
  EXPECT_EQ(ok_pass().up, 1u);
  EXPECT_EQ(get_server("z.txt"), "mine, edited");
}

TEST_F(PassTest, CheckpointsSaveDuringTheFilePhase) {
  for (int i = 0; i < 45; ++i) put_local("c" + std::to_string(100 + i) + ".txt", std::to_string(i));
  int saves = 0;
  memory_.probe = [&](std::string_view step) {
    if (step == "save") ++saves;
    if (step == "upload") clock_.advance(std::chrono::milliseconds(100));  // slow uploads
  };
  ok_pass();
  EXPECT_EQ(saves, 3);  // after 19 and 39 operations, and at the end
}

TEST_F(PassTest, QuickTransfersSaveAtMostOnceASecondAndAlwaysAtTheEnd) {
  constexpr int kFiles = 130;
  for (int i = 0; i < kFiles; ++i) put_local("q" + std::to_string(1000 + i) + ".txt", std::to_string(i));
  std::vector<std::size_t> saved_sizes;  // entries of the state at each save
  memory_.probe = [&](std::string_view step) {
    if (step == "upload") clock_.advance(std::chrono::milliseconds(30));
    if (step == "save") saved_sizes.push_back(engine_.state.files.size());
  };
  PassStats s = ok_pass();
  memory_.probe = nullptr;
  EXPECT_EQ(s.up, static_cast<std::uint64_t>(kFiles));
  // 30 ms per upload: positions 19 (0.57 s), 59 (1.77 s) and 99 (2.97 s) are
  // a second or more apart; 39, 79 and 119 come too soon after them.
  EXPECT_EQ(saved_sizes, (std::vector<std::size_t>{19, 59, 99, kFiles}));
  EXPECT_EQ(load_state(engine_.state_path).files.size(), static_cast<std::size_t>(kFiles));
}

struct PassKilled {};

TEST_F(PassTest, KilledFirstSyncResumesWithoutSendingAFileTwice) {
  constexpr int kFiles = 200;
  constexpr int kKilledAt = 150;  // the 150th upload never starts
  for (int i = 0; i < kFiles; ++i) put_local("k/" + std::to_string(1000 + i) + ".txt", "contenu " + std::to_string(i));
  auto on_server = [&] {
    std::set<std::string> sent;
    for (const auto& e : server_->entries(kUser)) {
      if (!e.is_dir && e.path.starts_with("Sync/k/")) sent.insert(e.path.substr(5));
    }
    return sent;
  };
  int uploads = 0;
  memory_.probe = [&](std::string_view step) {
    if (step != "upload") return;
    clock_.advance(std::chrono::milliseconds(30));
    if (++uploads < kKilledAt) return;
    // The upload before this one may still be on the wire: the kill comes
    // once the server has stored it.
    for (int i = 0; i < 4000 && on_server().size() < kKilledAt - 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    throw PassKilled{};
  };
  EXPECT_THROW(pass(), PassKilled);
  memory_.probe = nullptr;
  // The last checkpoint before the kill was at 139 uploads: ten files sent
  // since are on the server but not in the state file.
  const State on_disk = load_state(engine_.state_path);
  EXPECT_EQ(on_disk.files.size(), 139u);
  const std::set<std::string> sent = on_server();
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kKilledAt - 1));

  // A new engine task starts from what is on disk.
  engine_ = make_engine();
  memory_ = PassMemory{};
  server_->clear_requests();
  PassStats s = ok_pass();
  EXPECT_EQ(s.up, static_cast<std::uint64_t>(kFiles - kKilledAt + 1));
  EXPECT_EQ(s.failures + s.conflicts + s.down, 0u);
  for (const auto& put : requests("PUT")) {
    const std::string rel = put.substr(std::string("/api/files/Sync/").size());
    EXPECT_FALSE(sent.count(rel)) << rel << " was sent a second time";
  }
  EXPECT_EQ(requests("PUT").size(), static_cast<std::size_t>(kFiles - kKilledAt + 1));
  EXPECT_EQ(engine_.state.files.size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(load_state(engine_.state_path).files.size(), static_cast<std::size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(get_server("k/" + std::to_string(1000 + i) + ".txt"), "contenu " + std::to_string(i)) << i;
  }
}

// A file's hash is taken while the file before it is uploaded. A file changed
// after that, while its predecessor is on the wire, still reaches the server
// as it now is, and is not sent again once synced.
TEST_F(PassTest, FileChangedWhileThePreviousOneIsSentReachesTheServerAsItIs) {
  constexpr int kFiles = 30;
  auto name = [](int i) { return "h/a" + std::to_string(10 + i) + ".txt"; };
  for (int i = 0; i < kFiles; ++i) put_local(name(i), "version une " + std::to_string(i));
  struct Change {
    int at;  // during the upload of this file, the next one changes
    const char* how;
  };
  const Change changes[] = {{4, "longer"}, {10, "replaced"}, {15, "removed"}, {20, "same size"}};
  int uploads = 0;
  memory_.probe = [&](std::string_view step) {
    if (step != "upload") return;
    const int at = uploads++;
    for (const auto& c : changes) {
      if (c.at != at) continue;
      const std::string next = name(at + 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the next hash is done by now
      const std::string how = c.how;
      if (how == "longer") put_local(next, "version deux, plus longue " + std::to_string(at + 1));
      if (how == "replaced") {
        put_local(next + ".new", "remplacé " + std::to_string(at + 1));
        fs::rename(local(next + ".new"), local(next));
      }
      if (how == "removed") fs::remove(local(next));
      if (how == "same size") {
        std::string same = get_local(next);
        same[0] = 'V';
        put_local(next, same);
        const auto t = fs::last_write_time(local(next));
        fs::last_write_time(local(next), t + std::chrono::seconds(1));
      }
    }
  };
  (void)pass();
  memory_.probe = nullptr;
  // Right after that pass, a changed file is on the server as it now is or not
  // at all: never a version that had left the disk before its upload began.
  for (const auto& c : changes) {
    const std::string next = name(c.at + 1);
    SCOPED_TRACE(next);
    const auto sent = get_server(next);
    if (sent) {
      ASSERT_TRUE(fs::exists(local(next)));
      EXPECT_EQ(*sent, get_local(next));
    }
  }
  ok_pass();
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(name(i));
    if (fs::exists(local(name(i)))) {
      EXPECT_EQ(get_server(name(i)), get_local(name(i)));
    } else {
      EXPECT_FALSE(get_server(name(i)).has_value());
    }
  }
  server_->clear_requests();
  PassStats s = ok_pass();
  EXPECT_EQ(s.up + s.down + s.failures, 0u);
  EXPECT_TRUE(requests("PUT").empty());
}

TEST_F(PassTest, PassWithNothingToDoSavesOnceAndCountsNothing) {
  put_local("a.txt", "a");
  ok_pass();
  int saves = 0;
  memory_.probe = [&](std::string_view step) {
    if (step == "save") ++saves;
  };
  PassStats s = ok_pass();
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(s.up + s.down + s.del_remote + s.del_local + s.conflicts + s.failures, 0u);
  EXPECT_FALSE(s.again);
}

TEST_F(PassTest, MissingServerFolderMovesUnchangedFilesToTheTrash) {
  put_local("keep/edited.txt", "v1");
  put_local("old.txt", "old");
  ok_pass();
  put_local("keep/edited.txt", "v2, not uploaded yet");
  ASSERT_TRUE(server_->remove(kUser, "Sync").ok());  // the listing now answers 404
  PassStats s = ok_pass();
  EXPECT_EQ(s.del_local, 1u);
  EXPECT_EQ(s.up, 1u);  // the edited file comes back on the server (with its folder)
  EXPECT_FALSE(fs::exists(local("old.txt")));
  ASSERT_EQ(trash_files().size(), 1u);
  EXPECT_EQ(read_file(trash_files()[0]), "old");
  EXPECT_EQ(get_server("keep/edited.txt"), "v2, not uploaded yet");
}

TEST_F(PassTest, UnreadableSubTreeIsNeitherDeletedNorReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not hold for root";
  put_local("locked/a.txt", "a");
  put_local("locked/b.txt", "b");
  ok_pass();
  put_server("locked/b.txt", "b changed on the server");
  ::chmod(local("locked").c_str(), 0);
  server_->clear_requests();
  PassStats s = ok_pass();
  ::chmod(local("locked").c_str(), 0755);
  EXPECT_EQ(s.del_remote, 0u);
  EXPECT_TRUE(requests("DELETE").empty());
  EXPECT_EQ(get_server("locked/a.txt"), "a");
  EXPECT_TRUE(engine_.state.files.count("locked/a.txt"));
  EXPECT_EQ(get_local("locked/b.txt"), "b");
}

TEST_F(PassTest, RunsThroughTheRunPassSeam) {
  put_local("a.txt", "a");
  put_server("b.txt", "b");
  auto [tx, rx] = make_watch(FolderStatus{});
  const SyncPassFn pass_fn = make_sync_pass(rt_.blocking());
  auto again = rt_.block_on(run_pass(engine_, tx, pass_fn));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(engine_.status.state, SyncState::up_to_date);
  EXPECT_EQ(get_server("a.txt"), "a");
  EXPECT_EQ(get_local("b.txt"), "b");
  EXPECT_EQ(rx.borrow().state, SyncState::up_to_date);
  EXPECT_EQ(server_->device(device_)->heartbeats.size(), 1u);
}

// The server turns a file into a folder. Over this computer's own copy of the
// file, unchanged since its download, the server's change wins as any other:
// the copy goes to the trash and the folder comes in, whether the state knows
// the copy or a crash lost it after the download. Nothing is sent.
TEST_F(PassTest, ServerFolderReplacesTheUnchangedDownloadOfTheFileBefore) {
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "state lost in a crash" : "state kept");
    put_server("d3", "le fichier d3");
    if (crash) {
      // The pass that installs it is killed before any save.
      memory_.probe = [](std::string_view step) {
        if (step == "save") throw PassKilled{};
      };
      EXPECT_THROW(pass(), PassKilled);
      memory_.probe = nullptr;
      engine_ = make_engine();
      memory_ = PassMemory{};
      ASSERT_FALSE(engine_.state.files.contains("d3"));
    } else {
      ok_pass();
    }
    ASSERT_EQ(get_local("d3"), "le fichier d3");
    ASSERT_TRUE(server_->remove(kUser, "Sync/d3").ok());
    put_server("d3/f.txt", "dans le dossier");
    server_->clear_requests();

    PassStats s = ok_pass();
    EXPECT_TRUE(engine_.pass_errors.empty()) << engine_.pass_errors.front().path << " : " << engine_.pass_errors.front().message;
    EXPECT_TRUE(requests("PUT").empty());
    EXPECT_EQ(s.del_local, 1u);
    EXPECT_EQ(s.down, 1u);
    EXPECT_EQ(get_local("d3/f.txt"), "dans le dossier");
    ASSERT_EQ(trash_files().size(), 1u);
    EXPECT_EQ(read_file(trash_files()[0]), "le fichier d3");
    PassStats quiet = ok_pass();
    EXPECT_EQ(quiet.up + quiet.down + quiet.del_remote + quiet.del_local + quiet.failures, 0u);
    EXPECT_FALSE(quiet.again);

    ASSERT_TRUE(server_->remove(kUser, "Sync/d3").ok());
    clock_.advance_wall(std::chrono::seconds(1));  // the trash folder of the pass before holds a file d3
    ok_pass();
    ASSERT_FALSE(fs::exists(fs::symlink_status(local("d3"))));
    fs::remove_all(engine_.trash);
    clock_.advance_wall(std::chrono::seconds(1));
  }
}

// A local folder where the server lists a file: the folder is not created on
// the server (it would be answered "already there") nor taken as known, so
// once the server file goes, the folder goes up as a new one.
TEST_F(PassTest, LocalFolderWhereTheServerHasAFileIsNotTakenAsCreated) {
  fs::create_directories(local("d3"));
  put_server("d3", "le fichier d3");
  server_->clear_requests();
  ok_pass();
  EXPECT_TRUE(requests("POST", "/api/dirs/").empty());
  EXPECT_FALSE(engine_.state.dirs.contains("d3"));
  EXPECT_TRUE(fs::is_directory(local("d3")));

  ASSERT_TRUE(server_->remove(kUser, "Sync/d3").ok());
  ok_pass();
  EXPECT_TRUE(fs::is_directory(local("d3")));
  EXPECT_EQ(requests("POST", "/api/dirs/Sync/d3").size(), 1u);
  PassStats quiet = ok_pass();
  EXPECT_EQ(quiet.up + quiet.down + quiet.del_remote + quiet.del_local, 0u);
}

// A file or a link of this computer where the server lists a folder is an item
// error of its path, decided before any request: no body is sent, no new pass
// asked for, the local file is kept, and the folders after it are still handled.
TEST_F(PassTest, LocalFileOrLinkWhereTheServerHasAFolderIsAnItemError) {
  const std::string file_message =
      "« d3 » est un fichier sur cet ordinateur mais un dossier sur le serveur : fichier non envoyé";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string message;
  } cases[] = {
      {"a file never synced", [&] { put_local("d3", "mon fichier"); }, file_message},
      {"a download edited since",
       [&] {
         put_server("d3", "le fichier d3");
         ok_pass();
         ASSERT_TRUE(server_->remove(kUser, "Sync/d3").ok());
         put_local("d3", "mon édition");
       },
       file_message},
      {"a download edited, its state lost",
       [&] {
         put_server("d3", "le fichier d3");
         ok_pass();
         ASSERT_TRUE(server_->remove(kUser, "Sync/d3").ok());
         {
           std::ofstream out(local("d3"), std::ios::app);
           out << " et mon ajout";
         }
         engine_.state.files.erase("d3");
       },
       file_message},
      {"a link", [&] { fs::create_symlink(tmp_ / "outside" / "canary.txt", local("d3")); },
       "« d3 » est un lien sur cet ordinateur mais un dossier sur le serveur : dossier non créé"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    const std::string before = fs::is_symlink(local("d3")) ? "" : get_local("d3");
    put_server("d3/f.txt", "dans le dossier");
    ASSERT_TRUE(server_->make_dir(kUser, "Sync/z/vide").ok());
    server_->clear_requests();
    for (int round = 0; round < 2; ++round) {
      PassStats s = ok_pass();
      EXPECT_FALSE(s.again);
      EXPECT_TRUE(requests("PUT").empty());
      std::map<std::string, std::string> errors;
      for (const auto& i : engine_.pass_errors) errors[i.path] = i.message;
      EXPECT_EQ(errors, (std::map<std::string, std::string>{
                            {"d3", c.message},
                            {"d3/f.txt", "le chemin de « d3/f.txt » passe sur cet ordinateur par un lien ou un fichier là "
                                         "où le serveur a un dossier : fichier non téléchargé"}}));
      EXPECT_TRUE(fs::is_directory(local("z/vide")));
    }
    if (!before.empty()) {
      EXPECT_EQ(get_local("d3"), before);
    }
    EXPECT_TRUE(outside_untouched());
    EXPECT_TRUE(trash_files().empty());

    // The user removes the local item: the server's folder comes in.
    fs::remove(local("d3"));
    PassStats s = ok_pass();
    EXPECT_EQ(s.failures, 0u);
    EXPECT_EQ(get_local("d3/f.txt"), "dans le dossier");
    ASSERT_TRUE(server_->remove(kUser, "Sync/d3").ok());
    ASSERT_TRUE(server_->remove(kUser, "Sync/z").ok());
    ok_pass();
    ASSERT_FALSE(fs::exists(fs::symlink_status(local("d3"))));
    fs::remove_all(engine_.trash);
    clock_.advance_wall(std::chrono::seconds(1));
  }
}


// The state file on the disk marked as one an earlier pairing of the folder
// left, as the host marks it when the folder is paired again; then the
// engine opened again over it, as after a restart.
class EarlierPairingTest : public SyncFixture {
 protected:
  void pair_again() {
    std::string text = read_file(engine_.state_path);
    ASSERT_EQ(text.back(), '}');
    text.insert(text.size() - 1, R"(,"earlier_pairing":true)");
    write_file(engine_.state_path, text);
    engine_ = make_engine();
    server_->clear_requests();
  }
  bool marked_on_disk() const {
    return read_file(engine_.state_path).find(R"("earlier_pairing":true)") != std::string::npos;
  }
};

// What the user removed while the folder was not synced (a file, a folder
// with its file, an empty folder, a shared folder) comes back from the
// server, and nothing is deleted there; an edit made meanwhile still goes
// up. The pass takes the mark: a deletion made after it is sent.
TEST_F(EarlierPairingTest, WhatWentWhileNotSyncedComesBackAndIsNotDeleted) {
  put_local("a.txt", "a");
  put_local("b.txt", "b");
  put_local("d/e.txt", "e");
  fs::create_directories(local("vide"));
  put_server("partage/s.txt", "s");
  ASSERT_TRUE(server_->set_share(kUser, "Sync/partage", "paul", std::nullopt).ok());
  ok_pass();
  ASSERT_EQ(get_local("partage/s.txt"), "s");
  ASSERT_TRUE(server_->entry(kUser, "Sync/vide"));

  fs::remove(local("a.txt"));
  fs::remove_all(local("d"));
  fs::remove_all(local("vide"));
  fs::remove_all(local("partage"));
  put_local("b.txt", "b édité");
  pair_again();
  ok_pass();
  EXPECT_TRUE(requests("DELETE").empty());
  EXPECT_EQ(get_local("a.txt"), "a");
  EXPECT_EQ(get_local("d/e.txt"), "e");
  EXPECT_TRUE(fs::is_directory(local("vide")));
  EXPECT_EQ(get_local("partage/s.txt"), "s");
  EXPECT_EQ(get_server("a.txt"), "a");
  EXPECT_EQ(get_server("b.txt"), "b édité");
  EXPECT_TRUE(server_->entry(kUser, "Sync/vide"));
  EXPECT_TRUE(engine_.pass_errors.empty());
  EXPECT_FALSE(marked_on_disk());

  fs::remove(local("a.txt"));
  ok_pass();
  EXPECT_EQ(requests("DELETE"), std::vector<std::string>{"/api/files/Sync/a.txt"});
  EXPECT_FALSE(get_server("a.txt"));
}

// Many files gone meanwhile are no mass deletion to confirm: they come back.
TEST_F(EarlierPairingTest, ManyFilesGoneMeanwhileAskNothingAndComeBack) {
  for (int i = 0; i < 25; ++i) put_local("m/f" + std::to_string(i) + ".txt", "c" + std::to_string(i));
  ok_pass();
  fs::remove_all(local("m"));
  pair_again();
  ok_pass();
  EXPECT_TRUE(engine_.held_back.empty());
  EXPECT_TRUE(requests("DELETE").empty());
  EXPECT_EQ(get_local("m/f24.txt"), "c24");
}

// A pass cut short keeps the mark on the disk, and the files it could not
// bring back yet are no deletions for the pass after a restart either.
TEST_F(EarlierPairingTest, APassCutShortKeepsTheMark) {
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) put_local(f, std::string("content of ") + f);
  ok_pass();
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) fs::remove(local(f));
  pair_again();
  refuse_session_at("GET", "/api/files/Sync/b.txt");
  auto r = pass();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_refused_session(r.error()));
  EXPECT_TRUE(marked_on_disk());

  engine_ = make_engine();
  ok_pass();
  EXPECT_TRUE(requests("DELETE").empty());
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) EXPECT_EQ(get_local(f), std::string("content of ") + f);
  EXPECT_FALSE(marked_on_disk());
}

// The original of a conflict pair that still stands, missing here (a "mine"
// that could not finish left its name empty), comes back from the server and
// is never deleted there, however many passes and restarts follow.
TEST_F(PassTest, MissingOriginalOfAStandingConflictComesBackFromTheServer) {
  put_local("plan.txt", "celui du serveur");
  put_local("plan (conflit).txt", "le mien");
  ok_pass();
  engine_.state.conflicts["plan (conflit).txt"] = "plan.txt";
  ASSERT_TRUE(save_state(engine_.state, engine_.state_path));
  fs::remove(local("plan.txt"));
  // The name cannot be written at first: the server's file comes back only
  // once the disk takes it again.
  ts::Fault f;
  f.method = "GET";
  f.path = "/api/files/Sync/plan.txt";
  f.status = 500;
  f.times = 2;
  server_->add_fault(f);
  server_->clear_requests();
  ok_pass();
  engine_ = make_engine();
  ok_pass();
  EXPECT_FALSE(fs::exists(local("plan.txt")));
  engine_ = make_engine();
  ok_pass();
  EXPECT_TRUE(requests("DELETE").empty());
  EXPECT_EQ(get_local("plan.txt"), "celui du serveur");
  EXPECT_EQ(get_server("plan.txt"), "celui du serveur");
  EXPECT_EQ(get_local("plan (conflit).txt"), "le mien");
}

}  // namespace
}  // namespace ostrel::test
