// The GTK notifier against a notification server on a private session bus
// (run under dbus-run-session): a server that starts after the program is
// asked for its capabilities, so a markup-reading one never gets a server's
// text raw; the answer is kept per server, and one that does not answer gets
// the text escaped after a short wait.
#include <glib.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

const std::string kBody = R"(<b>gras</b> <a href="http://127.0.0.1:9/x">lien</a> <img src="file:///etc/hostname"/>)";

// A fake daemon on the private bus; its files are named after `out`.
struct Daemon {
  fs::path out;
  pid_t pid = 0;
  Daemon(const fs::path& file, const char* mode, bool wait_ready = true) : out(file) {
    for (const char* ext : {"", ".caps", ".ready"}) fs::remove(out.string() + ext);
    const std::string script = std::string(OSTREL_SOURCE_DIR) + "/tests/unit/platform/fake_notification_daemon.py";
    const std::string out_text = out.string();
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                    const_cast<char*>(out_text.c_str()), const_cast<char*>(mode), nullptr};
    EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
    // Its sign that it owns the name.
    for (int i = 0; wait_ready && i < 400 && !fs::exists(out.string() + ".ready"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~Daemon() {
    stop();
    for (const char* ext : {"", ".caps", ".ready"}) fs::remove(out.string() + ext);
  }
  void stop() {
    if (pid == 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = 0;
  }
  std::string received() const { return read_file(out); }
  std::size_t questions() const {
    const std::string caps = read_file(out.string() + ".caps");
    return static_cast<std::size_t>(std::count(caps.begin(), caps.end(), '\n'));
  }
};

fs::path temp_file(const char* what) {
  return fs::temp_directory_path() / ("ostrel-notified-" + std::string(what) + "-" + std::to_string(::getpid()));
}

// Shows kBody until it was shown `times` times (or 200 attempts); how many
// were. The notification library follows a new owner of the name through the
// main loop's signals, which are dispatched here between attempts.
int notify_times(ostrel::shell::Notifier& notifier, int times) {
  int shown = 0;
  for (int i = 0; i < 200 && shown < times; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (notifier.notify("Ostrel", kBody).ok()) {
      ++shown;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  return shown;
}

TEST(GtkNotifier, ADaemonStartedLaterIsAskedAndGetsTheTextEscaped) {
  ASSERT_TRUE(std::getenv("DBUS_SESSION_BUS_ADDRESS")) << "run under dbus-run-session";
  auto notifier = ostrel::shell::make_gtk_notifier();

  // No server yet: the notification cannot be shown.
  EXPECT_FALSE(notifier->notify("Ostrel", kBody).ok());

  Daemon daemon(temp_file("late"), "markup", false);
  ASSERT_EQ(notify_times(*notifier, 1), 1);
  EXPECT_EQ(daemon.received(), ostrel::shell::escape_notification_markup(kBody) + "\n");
}

// A daemon that never answers the capability question is asked once, for a
// short while, and gets every body escaped; the daemon that takes the name
// after it is asked anew and its answer is used.
TEST(GtkNotifier, TheAnswerIsKeptPerDaemonAndASilentOneGetsTheTextEscaped) {
  ASSERT_TRUE(std::getenv("DBUS_SESSION_BUS_ADDRESS")) << "run under dbus-run-session";
  auto notifier = ostrel::shell::make_gtk_notifier();
  {
    Daemon silent(temp_file("silent"), "silent");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(notify_times(*notifier, 2), 2);
    // Far below the bus's own 25 seconds for each question.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(silent.questions(), 1u);
    const std::string escaped = ostrel::shell::escape_notification_markup(kBody) + "\n";
    EXPECT_EQ(silent.received(), escaped + escaped);
  }
  Daemon plain(temp_file("plain"), "plain");
  ASSERT_EQ(notify_times(*notifier, 2), 2);
  EXPECT_EQ(plain.questions(), 1u);
  EXPECT_EQ(plain.received(), kBody + "\n" + kBody + "\n");
}

}  // namespace
