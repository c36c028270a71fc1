// Test support: a host signed in to the local test server (client.json
// written as a sign-in would), with the account subsystem installed and the
// credential store in memory.
#pragma once

#include <fstream>
#include <sstream>

#include "host_fixture.hpp"
#include "server/test_server.hpp"
#include "src/account/account_subsystem.hpp"
#include "src/remember/saved_password.hpp"

namespace host_test {

namespace ts = ostrel::test_server;

// The whole content of a file ("" when it cannot be read).
inline std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The arguments of the sign-in command as the page sends them.
inline std::string login_args(const std::string& server, const std::string& login, const std::string& password,
                              bool remember, const std::string& device = "") {
  return ojson{{"server", server}, {"login", login}, {"password", password}, {"device", device}, {"remember", remember}}
      .dump();
}

struct SignedIn : HostFixture {
  fs::path data = dir.path().parent_path() / (dir.path().filename().string() + "-srv");
  std::unique_ptr<ts::TestServer> server;
  std::string device;
  std::shared_ptr<shell::MemoryCredentialStore> store = std::make_shared<shell::MemoryCredentialStore>();

  // With `signed_in` false no client.json is written: the host is signed out.
  explicit SignedIn(const Clock* clock = nullptr, std::vector<ts::UserSpec> extra = {}, bool signed_in = true)
      : HostFixture(false, {"ostrel-desktop"}, clock) {
    ts::ServerOptions o;
    o.data_dir = data.string();
    o.users = {{"alice", "secret"}};
    server = std::make_unique<ts::TestServer>(o);
    for (const auto& u : extra) EXPECT_TRUE(server->add_user(u).ok());
    if (signed_in) {
      auto token = server->sign_in("alice", "poste-test", &device);
      EXPECT_TRUE(token.ok());
      auto config = config_with({});
      config.server = server->base_url();
      config.token = *token;
      config.device_id = device;
      config.instance_id = server->instance_id();
      save(config);
    }
    use_credential_store(store);
    install_account(*desktop, *bodies);
    EXPECT_TRUE(start().ok());
  }
  ~SignedIn() {
    server.reset();
    std::error_code ec;
    fs::remove_all(data, ec);
  }
  shell::MemoryWindow::PageReply call(const std::string& cmd, const std::string& args = "{}") {
    return app->memory_window("main")->page_invoke(cmd, args).get();
  }
  std::vector<ts::LoggedRequest> requests_to(const std::string& path) {
    std::vector<ts::LoggedRequest> out;
    for (auto& r : server->requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
};

}  // namespace host_test
