// The account the benchmarks sign in with on the local test server, and the
// client configuration of one synced folder of it.
#pragma once

#include <filesystem>
#include <string>

#include "config/client_config.hpp"

namespace ostrel::bench {

inline constexpr const char* kUser = "bench";

// What a sign-in on the test server gives.
struct BenchAccount {
  std::string server, token, device_id, instance_id;
};

inline ClientConfig one_folder_config(const BenchAccount& account, std::string folder_id, std::filesystem::path local,
                                      std::string remote) {
  ClientConfig config;
  config.server = account.server;
  config.login = kUser;
  config.token = account.token;
  config.device_id = account.device_id;
  config.instance_id = account.instance_id;
  config.device_name = "bench";
  SyncFolder folder;
  folder.id = std::move(folder_id);
  folder.local = std::move(local);
  folder.remote = std::move(remote);
  config.folders = {std::move(folder)};
  return config;
}

}  // namespace ostrel::bench
