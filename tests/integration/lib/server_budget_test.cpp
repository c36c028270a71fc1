// Every command that waits for the server while it holds the change lane,
// against a test server that takes the request and never answers it (or
// answers a byte every half second): a pause asked meanwhile is answered once
// the holder's budget of kLaneServerLimit ran out on the host's clock, the
// holder leaves things as they were, and a quit meanwhile ends the program
// without waiting for the holder.
#include "signed_in.hpp"
#include "src/folders/folder_registry.hpp"
#include "src/lib/server_budget.hpp"
#include "src/remember/prefs.hpp"

namespace host_test {
namespace {

using Reply = shell::MemoryWindow::PageReply;

struct Holder {
  const char* name;
  const char* method;
  const char* path;  // the request left unanswered
  bool trickle;
  // Starts the holder; the reply of the page's command, when it is one.
  std::optional<std::future<Reply>> (*start)(SignedIn&);
  // The reply's text once the holder gave up; none for a task of the host.
  const char* error;
};

void remember_password(SignedIn& fx) {
  save_login_prefs(Prefs{fx.server->base_url(), "alice", "poste-test", true});
  ASSERT_TRUE(store_saved_password(fx.server->base_url(), "alice", "secret").ok());
}

// The local folder the add chooses, beside the configuration folder.
fs::path added_folder(const SignedIn& fx) {
  return fx.dir.path().parent_path() / (fx.dir.path().filename().string() + "-Équipe");
}

std::optional<std::future<Reply>> invoke(SignedIn& fx, const std::string& cmd, const ojson& args) {
  return fx.app->memory_window("main")->page_invoke(cmd, args.dump());
}

std::optional<std::future<Reply>> sign_in(SignedIn& fx) {
  return invoke(fx, "login", {{"server", fx.server->base_url()}, {"login", "alice"}, {"password", "secret"},
                              {"device", "poste"}, {"remember", false}});
}

const Holder kHolders[] = {
    {"SignIn", "POST", "/api/auth/login", false, sign_in, "le serveur ne répond pas"},
    {"SignInToATricklingServer", "POST", "/api/auth/login", true, sign_in, "le serveur ne répond pas"},
    {"SignOut", "POST", "/api/auth/logout", false, [](SignedIn& fx) { return invoke(fx, "logout", ojson::object()); },
     nullptr},
    // A check repeated while an erase is pending: cut short, it is a check
    // that could not be made, and the erase stays pending.
    {"WipeCheck", "GET", "/api/devices/wipe", false,
     [](SignedIn& fx) -> std::optional<std::future<Reply>> {
       remember_password(fx);
       fx.desktop->host.wipe_pending.store(true);
       retry_pending_wipe(fx.desktop);
       return std::nullopt;
     },
     nullptr},
    {"AutomaticSignIn", "POST", "/api/auth/login", false,
     [](SignedIn& fx) -> std::optional<std::future<Reply>> {
       remember_password(fx);
       FolderStatus refused;
       refused.state = SyncState::stopped;
       refused.needs_login = true;
       on_status_change(fx.desktop, refused);
       return std::nullopt;
     },
     nullptr},
    {"AddFolderWithItsServerFolder", "POST", "/api/dirs/*", false,
     [](SignedIn& fx) {
       return invoke(fx, "add_folder", {{"local", added_folder(fx).string()},
                                        {"makeOstrel", false},
                                        {"remote", "Équipe"},
                                        {"createRemote", true}});
     },
     "création du dossier « Équipe » sur le serveur : le serveur ne répond pas"},
};

void PrintTo(const Holder& h, std::ostream* os) { *os << h.name; }

bool arrived(SignedIn& fx, const Holder& h) {
  const std::string path = h.path;
  const std::string prefix = path.ends_with("*") ? path.substr(0, path.size() - 1) : path;
  for (const auto& r : fx.server->requests())
    if (r.method == h.method && (r.path == path || (prefix != path && r.path.starts_with(prefix)))) return true;
  return false;
}

// A reply that does not come within half a minute is taken as never coming.
std::optional<Reply> reply_of(std::future<Reply>& f) {
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
  return f.get();
}

class LaneHolderAgainstASilentServer : public ::testing::TestWithParam<std::tuple<Holder, bool>> {};

TEST_P(LaneHolderAgainstASilentServer, APauseMeanwhileIsAnsweredAndTheQuitStaysQuick) {
  const auto& [holder, quit] = GetParam();
  ManualClock clock;
  SignedIn fx(&clock);
  struct Cleanup {
    fs::path added;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(added, ec);
    }
  } cleanup{added_folder(fx)};
  register_folder_commands(*fx.bodies);
  const ClientConfig before = *load_config();
  ts::Fault silent;
  silent.method = holder.method;
  silent.path = holder.path;
  if (holder.trickle) {
    silent.trickle_ms = 500;
  } else {
    silent.delay_ms = 24ull * 3600 * 1000;
  }
  fx.server->add_fault(silent);

  auto held = holder.start(fx);
  ASSERT_TRUE(eventually([&] { return arrived(fx, holder); }));
  auto pause = fx.app->memory_window("main")->page_invoke("pause", "{}");

  if (quit) {
    // The quit does not wait for the lane, and the holder gives way to the
    // stop of the runtime: nothing is left running once it returned.
    fx.desktop->services.on_menu_event(fx.desktop, "quit");
    EXPECT_EQ(fx.app->wait(), 0);
    fx.runtime.block_on(stop_engines(fx.desktop));
    fx.runtime.stop();
    EXPECT_TRUE(boost::asio::use_service<ostrel::detail::RuntimeService>(fx.runtime.io()).live().empty());
    fx.runtime.start();
    return;
  }

  clock.advance(kLaneServerLimit);
  auto paused = reply_of(pause);
  ASSERT_TRUE(paused) << "the pause waited for the lane past the holder's limit";
  if (held) {
    auto r = reply_of(*held);
    ASSERT_TRUE(r);
    if (holder.error) {
      EXPECT_FALSE(r->ok);
      EXPECT_EQ(ojson::parse(r->json), holder.error);
    } else {
      EXPECT_TRUE(r->ok) << r->json;
    }
  }
  auto after = load_config();
  if (std::string_view(holder.name) == "SignOut") {
    // The server's answer is not needed to sign out.
    EXPECT_FALSE(after.ok());
    EXPECT_FALSE(fs::exists(fx.dir.path() / "client.json"));
    return;
  }
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->token, before.token);
  EXPECT_EQ(after->folders, before.folders);
  EXPECT_EQ(fx.engines.started, 0);
  EXPECT_TRUE(fx.requests_to("/api/devices/wiped").empty());
  if (std::string_view(holder.name) == "WipeCheck") {
    EXPECT_TRUE(fx.desktop->host.wipe_pending.load());
    EXPECT_TRUE(fx.requests_to("/api/auth/login").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(ServerBudget, LaneHolderAgainstASilentServer,
                         ::testing::Combine(::testing::ValuesIn(kHolders), ::testing::Bool()), [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Quit" : "_Pause");
                         });

}  // namespace
}  // namespace host_test
