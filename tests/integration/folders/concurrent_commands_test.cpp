// Randomized: the commands that change folders, conflicts, the pause and the
// account, two or three at once, with the library's engines against the test
// server, some of them held by a slow server answer or a slow recycle bin.
// Afterwards every content that ever existed is in a synced folder, the
// program's trash, the recycle bin or on the server; the server was asked to
// delete no file but the conflict copies answered away, and none whose file
// is in a synced folder; client.json holds no folder twice and none synced
// inside another.
//
// OSTREL_CONCURRENCY_ROUNDS (default 12) and OSTREL_CONCURRENCY_SEED (default:
// a new one, printed) repeat or widen a run.
#include "server_sign_in.hpp"

#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <random>
#include <set>
#include <sstream>

#include "config/folders.hpp"
#include "platform/credentials.hpp"
#include "src/account/account_subsystem.hpp"
#include "src/folders/folder_guards.hpp"
#include "src/remember/saved_password.hpp"
#include "text/server_path.hpp"

namespace folders_test {
namespace {

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The contents of the regular files below root.
void contents_below(const fs::path& root, std::set<std::string>& out) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) out.insert(read_file(it->path()));
  }
}

bool under(std::string_view path, std::string_view prefix) {
  return prefix.empty() || path == prefix ||
         (path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix && path[prefix.size()] == '/');
}

struct Rounds : FolderFixture {
  ts::TestServer server;
  std::shared_ptr<HoldingBin> held_bin = std::make_shared<HoldingBin>(scratch.path() / "bin");
  std::shared_ptr<shell::MemoryCredentialStore> store = std::make_shared<shell::MemoryCredentialStore>();
  fs::path whole = scratch.path() / "Tout";
  fs::path clients = scratch.path() / "Clients";
  fs::path photos = scratch.path() / "Photos";
  std::set<std::string> contents;        // every content that existed
  std::set<std::string> answered_away;   // server paths a conflict answer took away here

  Rounds() : server(server_options(scratch.path() / "srv")) {
    (void)sign_in(*this, server);
    desktop->services.recycle_bin = held_bin;
    use_credential_store(store);
    install_account(*desktop, *bodies);
    for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
             {"Docs/a.txt", "a"}, {"Docs/Sous/b.txt", "b"}, {"Docs/Sous/c.txt", "c"},
             {"Photos/p.jpg", "p"}, {"Projets/Clients/contrat.txt", "contrat"}, {"Projets/x.txt", "x"}}) {
      EXPECT_TRUE(server.put_file("alice", path, text, 1'700'000'000'000).ok());
      contents.insert(text);
    }
  }

  std::future<shell::MemoryWindow::PageReply> invoke(const std::string& cmd, const ojson& args) {
    return start_call(cmd, args);
  }

  static ojson add_args(const fs::path& local, const std::string& remote) {
    return {{"local", local.string()}, {"makeOstrel", false}, {"remote", remote}, {"createRemote", true}};
  }

  // Every engine of the configuration up to date.
  bool settled() {
    auto config = load_config();
    if (!config || config->paused_since) return false;
    auto statuses = desktop->host.folder_status.lock();
    if (statuses->by_folder.size() != config->folders.size()) return false;
    for (const auto& [id, st] : statuses->by_folder) {
      if (st.state != SyncState::up_to_date) return false;
    }
    return true;
  }

  // Every file of the synced folders (their unsynced parts left out) is on the
  // server with its content.
  bool uploaded() {
    auto config = load_config();
    if (!config) return false;
    for (const auto& f : config->folders) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(f.local, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const std::string rel = fs::relative(it->path(), f.local).generic_string();
        bool unsynced = false;
        for (const auto& u : f.unsynced) unsynced = unsynced || under(rel, u);
        if (unsynced || rel.ends_with(".ostrel-part") || rel.ends_with(".tmp")) continue;
        const std::string remote = f.remote.empty() ? rel : f.remote + "/" + rel;
        if (server.file_content("alice", remote) != read_file(it->path())) return false;
      }
    }
    return true;
  }
};

TEST(ConcurrentCommands, RandomRoundsLoseNothingAndDeleteNothingSynced) {
  const std::uint64_t seed = env_number("OSTREL_CONCURRENCY_SEED", std::random_device{}());
  const std::uint64_t rounds = env_number("OSTREL_CONCURRENCY_ROUNDS", 12);
  std::cout << "OSTREL_CONCURRENCY_SEED=" << seed << " OSTREL_CONCURRENCY_ROUNDS=" << rounds << "\n";
  SCOPED_TRACE("OSTREL_CONCURRENCY_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };

  Rounds fx;
  auto r = fx.call("add_folder", {{"local", fx.whole.string()}, {"makeOstrel", false}, {"remote", ""},
                                  {"createRemote", false}});
  ASSERT_TRUE(r.ok) << r.json;
  ASSERT_TRUE(eventually([&] { return fs::exists(fx.whole / "Docs/Sous/c.txt") && fx.settled(); }));

  // Each round draws from one of these: commands on the same things meet
  // more often than when drawn from all of them.
  const std::vector<std::vector<std::string>> themes = {
      {"add_clients", "add_photos", "remove_clients", "remove_photos"},
      {"unsync", "resync", "add_clients", "remove_clients"},
      {"mine", "server", "both"},
      {"logout", "login", "add_photos", "remove_photos", "pause", "resume"},
      {"add_clients", "add_photos", "remove_clients", "remove_photos", "unsync", "resync", "mine", "server", "both",
       "pause", "resume", "logout", "login"}};
  std::string history;  // what each round asked and got, shown with a failure
  for (std::uint64_t round = 1; round <= rounds; ++round) {
    // A conflict pair of this round in the whole-space folder, and a new file.
    const std::string tag = std::to_string(round);
    const std::string copy = "Docs/r" + tag + " (conflit).txt", original = "Docs/r" + tag + ".txt";
    if (fs::is_directory(fx.whole / "Docs")) {
      for (const auto& [rel, text] : {std::pair{copy, "copie " + tag}, std::pair{original, "original " + tag},
                                      std::pair{std::string("Docs/n" + tag + ".txt"), "nouveau " + tag}}) {
        std::ofstream(fx.whole / rel, std::ios::binary) << text;
        fx.contents.insert(text);
      }
    }

    // One hold for this round, or none.
    const std::uint64_t delay = 200 + rng() % 600;
    switch (pick(6)) {
      case 0: {
        ts::Fault f;
        f.method = "POST";
        f.path = "/api/dirs/*";
        f.delay_ms = delay;
        fx.server.add_fault(f);
        break;
      }
      case 1: {
        ts::Fault f;
        f.method = "POST";
        f.path = pick(2) ? "/api/auth/logout" : "/api/auth/login";
        f.delay_ms = delay;
        fx.server.add_fault(f);
        break;
      }
      case 2:
      case 3:
        fx.held_bin->hold_next(std::chrono::milliseconds(delay));
        break;
      default:
        break;
    }

    const auto& theme = themes[pick(themes.size())];
    std::vector<std::string> drawn;
    std::vector<std::future<shell::MemoryWindow::PageReply>> calls;
    const std::size_t at_once = 2 + pick(2);
    for (std::size_t i = 0; i < at_once; ++i) {
      const std::string kind = theme[pick(theme.size())];
      drawn.push_back(kind);
      if (kind == "add_clients") {
        calls.push_back(fx.invoke("add_folder", Rounds::add_args(fx.clients, "Projets/Clients")));
      } else if (kind == "add_photos") {
        calls.push_back(fx.invoke("add_folder", Rounds::add_args(fx.photos, "Photos")));
      } else if (kind == "remove_clients") {
        calls.push_back(fx.invoke("remove_folder", {{"id", folder_id_for(fx.clients)}}));
      } else if (kind == "remove_photos") {
        calls.push_back(fx.invoke("remove_folder", {{"id", folder_id_for(fx.photos)}}));
      } else if (kind == "unsync" || kind == "resync") {
        calls.push_back(fx.invoke("set_synced", {{"path", "Docs/Sous"}, {"synced", kind == "resync"}}));
      } else if (kind == "mine" || kind == "server" || kind == "both") {
        calls.push_back(fx.invoke("resolve_conflict", {{"folder", folder_id_for(fs::canonical(fx.whole))},
                                                       {"copy", copy},
                                                       {"original", original},
                                                       {"choice", kind}}));
      } else if (kind == "pause" || kind == "resume") {
        calls.push_back(fx.invoke(kind, ojson::object()));
      } else if (kind == "logout") {
        calls.push_back(fx.invoke("logout", ojson::object()));
      } else {
        calls.push_back(fx.invoke("login", {{"server", fx.server.base_url()},
                                            {"login", "alice"},
                                            {"password", "secret"},
                                            {"device", "poste-test"},
                                            {"remember", false}}));
      }
    }
    std::string told;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      auto reply = calls[i].get();
      const bool answered = reply.ok && (drawn[i] == "mine" || drawn[i] == "server");
      if (answered) fx.answered_away.insert(copy);
      told += drawn[i] + (reply.ok ? " ok; " : " refused (" + reply.json + "); ");
    }
    fx.held_bin->release();
    fx.server.clear_faults();
    history += "\nround " + tag + ": " + told;
  }
  SCOPED_TRACE(history);

  // Signed in and running again, then everything synced.
  if (!load_config()) {
    r = fx.call("login", {{"server", fx.server.base_url()},
                          {"login", "alice"},
                          {"password", "secret"},
                          {"device", "poste-test"},
                          {"remember", false}});
    ASSERT_TRUE(r.ok) << r.json;
  }
  ASSERT_TRUE(fx.call("resume").ok);
  ASSERT_TRUE(eventually([&] { return fx.settled() && fx.uploaded(); }));

  const auto config = fx.config();
  // No folder twice, none inside another here, and a server folder inside
  // another's only as an unsynced sub-path there.
  for (std::size_t i = 0; i < config.folders.size(); ++i) {
    for (std::size_t j = 0; j < config.folders.size(); ++j) {
      if (i == j) continue;
      const auto& a = config.folders[i];
      const auto& b = config.folders[j];
      EXPECT_NE(a.id, b.id);
      EXPECT_FALSE(path_at_or_under(a.local, b.local)) << a.local << " in " << b.local;
      EXPECT_NE(trim_slashes(a.remote), trim_slashes(b.remote));
      if (auto sub = remote_relative_to(trim_slashes(a.remote), b)) {
        EXPECT_NE(std::find(b.unsynced.begin(), b.unsynced.end(), sub->second), b.unsynced.end())
            << a.remote << " synced twice, in " << b.local;
      }
    }
  }

  // Every content somewhere.
  std::set<std::string> found;
  for (const auto& f : config.folders) contents_below(f.local, found);
  contents_below(fx.dir.path() / "corbeille", found);
  contents_below(fx.held_bin->keep(), found);
  for (const auto& e : fx.server.entries("alice")) {
    if (auto text = fx.server.file_content("alice", e.path)) found.insert(*text);
  }
  for (const auto& text : fx.contents) EXPECT_TRUE(found.contains(text)) << "lost: " << text;

  // Deletions on the server: only the copies answered away, none of a file
  // that a synced folder holds.
  for (const auto& q : fx.server.requests()) {
    if (q.method != "DELETE" || !q.path.starts_with("/api/files/")) continue;
    const std::string path = percent_decoded(q.path.substr(std::string("/api/files/").size()));
    EXPECT_TRUE(fx.answered_away.contains(path)) << "DELETE " << path;
    for (const auto& f : config.folders) {
      const std::string_view remote = trim_slashes(f.remote);
      if (!under(path, remote)) continue;
      const std::string rel = remote.empty() ? path : path.substr(remote.size() + 1);
      bool unsynced = false;
      for (const auto& u : f.unsynced) unsynced = unsynced || under(rel, u);
      EXPECT_TRUE(unsynced || !fs::exists(f.local / rel)) << "DELETE " << path << " of a file in " << f.local;
    }
  }
}

}  // namespace
}  // namespace folders_test
