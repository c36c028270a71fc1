#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <vector>

#include "server/test_server.hpp"

extern char** environ;

namespace ostrel::test_server {

bool make_self_signed_certificate(const std::string& dir, const std::string& san) {
  const std::vector<std::string> argv = {"openssl", "req",    "-x509",           "-newkey", "rsa:2048", "-nodes",
                                         "-days",   "2",      "-subj",           "/CN=ostrel test",
                                         "-addext", "subjectAltName=" + san,     "-keyout", dir + "/key.pem",
                                         "-out",    dir + "/cert.pem"};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace ostrel::test_server
