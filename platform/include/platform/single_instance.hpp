// One running instance per user: later launches hand their arguments over.
//
// The first instance holds an exclusive lock on "{dir}/{name}.lock" for its
// whole life and listens on the Unix socket "{dir}/{name}.sock"; {dir} is a
// folder only the user can enter (the user's runtime folder, or a private
// folder under /tmp checked to belong to the user with mode 0700). A later
// launch finds the lock taken, connects, sends its argument list and working
// directory, and ends. The listener accepts a message only from a peer of the
// same user id (SO_PEERCRED) and hands it to the callback on its own thread.
// It reads every connection side by side, each for at most 5 s, so a peer
// that connects and stays silent never holds up another launch.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/error.hpp"

namespace ostrel::shell {

struct LaunchMessage {
  std::vector<std::string> args;  // the later launch's argument list, program path first
  std::string cwd;
};

// The private folder for the socket: $XDG_RUNTIME_DIR when it is set and owned
// by the user, else /tmp/{name}-{uid} (created 0700, refused if not ours).
Result<std::filesystem::path> private_runtime_dir(const std::string& name);

class SingleInstance {
 public:
  using Callback = std::function<void(LaunchMessage)>;

  // Becomes the primary instance, or reports that another one runs.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& dir, const std::string& name,
                                                          Callback on_launch);
  ~SingleInstance();

  bool primary() const { return primary_; }
  // From a later launch: hands the message to the primary instance.
  Status forward(const LaunchMessage& message) const;

  // The wire form: a count, then each text as 4-byte length and bytes (little endian).
  static std::string encode(const LaunchMessage& message);
  static Result<LaunchMessage> decode(std::string_view bytes);

 private:
  SingleInstance() = default;
  void serve();

  bool primary_ = false;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  Callback callback_;
  std::thread thread_;
};

}  // namespace ostrel::shell
