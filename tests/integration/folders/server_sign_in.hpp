// Test support: the test server with the user alice, and a host signed in
// to it with the library's engines.
#pragma once

#include "folder_fixture.hpp"
#include "server/test_server.hpp"

namespace folders_test {

namespace ts = ostrel::test_server;

inline ts::ServerOptions server_options(const fs::path& data) {
  ts::ServerOptions o;
  o.data_dir = data.string();
  o.users = {{"alice", "secret"}};
  return o;
}

// The library's engines, and client.json signed in to the test server with
// no folder; the device id comes back.
inline std::string sign_in(FolderFixture& fx, ts::TestServer& server) {
  fx.desktop->engines = EngineOps::library(fx.runtime.blocking());
  std::string device;
  auto token = server.sign_in("alice", "poste-test", &device);
  EXPECT_TRUE(token.ok());
  auto config = config_with({});
  config.server = server.base_url();
  config.token = token ? *token : "";
  config.device_id = device;
  config.instance_id = server.instance_id();
  save(config);
  return device;
}

// The paths of the deletions the server received, for a failure's message.
inline std::string deletions(const ts::TestServer& server) {
  std::string out;
  for (const auto& q : server.requests()) {
    if (q.method == "DELETE") out += " " + q.path;
  }
  return out.empty() ? " none" : out;
}

}  // namespace folders_test
