// The GTK notifier against a notification server on a private session bus
// (run under dbus-run-session): a server that starts after the program is
// asked for its capabilities, so a markup-reading one never gets a server's
// text raw.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "linux/gtk_shell.hpp"
#include "platform/plugins.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(GtkNotifier, ADaemonStartedLaterIsAskedAndGetsTheTextEscaped) {
  ASSERT_TRUE(std::getenv("DBUS_SESSION_BUS_ADDRESS")) << "run under dbus-run-session";
  const fs::path received = fs::temp_directory_path() / ("ostrel-notified-" + std::to_string(::getpid()));
  fs::remove(received);
  auto notifier = ostrel::shell::make_gtk_notifier();
  const std::string body = R"(<b>gras</b> <a href="http://127.0.0.1:9/x">lien</a> <img src="file:///etc/hostname"/>)";

  // No server yet: the notification cannot be shown.
  EXPECT_FALSE(notifier->notify("Ostrel", body).ok());

  const std::string daemon = std::string(OSTREL_SOURCE_DIR) + "/tests/unit/platform/fake_notification_daemon.py";
  const std::string out = received.string();
  char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(daemon.c_str()),
                  const_cast<char*>(out.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
  bool shown = false;
  for (int i = 0; i < 200 && !shown; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shown = notifier->notify("Ostrel", body).ok();
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(shown);
  EXPECT_EQ(read_file(received), ostrel::shell::escape_notification_markup(body) + "\n");
  fs::remove(received);
}

}  // namespace
