// For the GTK shell's tests: the client signed in to the local test server as
// "alice" (a user of that server), its configuration saved where
// OSTREL_CLIENT_DIR points.
#pragma once

#include <string>

#include "config/client_config.hpp"
#include "server/test_server.hpp"

namespace gtk_test {

inline bool save_signed_in_config(ostrel::test_server::TestServer& server) {
  std::string device;
  auto token = server.sign_in("alice", "poste-test", &device);
  ostrel::ClientConfig config;
  config.server = server.base_url();
  config.login = "alice";
  config.token = token ? *token : "";
  config.device_id = device;
  config.instance_id = server.instance_id();
  config.device_name = "poste-test";
  return token.ok() && save_config(config).ok();
}

}  // namespace gtk_test
