// Test support: a private message bus (a dbus-daemon of our own) and a stand-in
// for systemd-logind on it, owning org.freedesktop.login1: the manager's
// Inhibit (a pipe's write end handed out, the read end kept to see it close),
// GetSessionByPID and GetSession, the signal PrepareForSleep, and one session
// object whose LockedHint the test sets.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Declared at global scope, since inside the namespace it would name a different variable from the
// C library's. It hands the test's environment on to the daemon.
extern char** environ;

namespace power_test {

// dbus-daemon --session on a socket of its own, stopped with the object.
class PrivateBus {
 public:
  // Starts the daemon and waits for the address it prints, so a constructed object has a bus that
  // can be connected to.
  PrivateBus() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends are close-on-exec, but the copy dup2 makes on stdout is not, so the daemon
    // keeps just that one.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                    const_cast<char*>("--nofork"), const_cast<char*>("--print-address"), nullptr};
    // The error comes back as the return value, not through errno.
    const int spawned = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error("dbus-daemon cannot be started (scripts/bootstrap installs it)");
    }
    // Read up to the newline and not to the end of the stream, because the daemon keeps its stdout
    // open. The parent closed its own write end above, so a daemon that dies silently ends the
    // loop and leaves the address empty.
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
    if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address");
  }
  ~PrivateBus() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would signal and reap the same process a second time.
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// A connection of the test's own to the bus.
inline GDBusConnection* connect_to(const std::string& address) {
  GError* err = nullptr;
  // For a bare address GDBus has to be told to authenticate as a client and to register with the
  // bus, which gives the connection its unique name. The connection is not the shared one of
  // g_bus_get, so closing it disturbs nobody else; the caller owns it.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &err);
  if (!c) {
    std::string m = err->message;
    g_error_free(err);
    throw std::runtime_error("bus: " + m);
  }
  return c;
}

inline constexpr const char* kSessionPath = "/org/freedesktop/login1/session/c7";

// Serves the manager and session objects from a thread with its own main context, so that calls
// are answered while the test's thread blocks. The test steers it through setters and looks at the
// inhibitors; state crossing between the two threads is therefore atomic or under mu_.
class FakeLogind {
 public:
  // read_end belongs to the FakeLogind, which closes it in its destructor; the copies inhibitors()
  // returns only lend the number.
  struct Inhibitor {
    std::string what, who, why, mode, caller;
    int read_end = -1;
  };

  explicit FakeLogind(const std::string& address) : address_(address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // The constructor returns only after serve() has run, so bus_ and the registration ids are set
    // before another thread uses them, and the local promise outlives its use.
    std::promise<void> ready;
    auto registered = ready.get_future();
    thread_ = std::thread([this, &ready] {
      // GDBus delivers an object's calls to the context that is thread-default when the object is
      // registered, so this must come before serve().
      g_main_context_push_thread_default(context_);
      serve();
      ready.set_value();
      g_main_loop_run(loop_);
      g_dbus_connection_unregister_object(bus_, manager_id_);
      g_dbus_connection_unregister_object(bus_, session_id_);
      g_main_context_pop_thread_default(context_);
    });
    registered.get();
  }

  ~FakeLogind() {
    // A quit before the loop runs would be forgotten by it.
    while (!g_main_loop_is_running(loop_)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_main_loop_quit(loop_);
    // After the join no callback can run any more, which lets the connection be closed and
    // inhibitors_ be walked without the lock.
    thread_.join();
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    for (auto& i : inhibitors_) ::close(i.read_end);
  }

  // Broadcast to whoever subscribed. The flush means that the signal has left this process on
  // return, not that a receiver has handled it.
  void prepare_for_sleep(bool going_to_sleep) {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", g_variant_new("(b)", going_to_sleep), nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

  // Changes what the next read of LockedHint returns; no PropertiesChanged is sent, so a client
  // learns of it only by asking.
  void set_locked(bool locked) { locked_ = locked; }
  // Whether GetSessionByPID knows this process.
  void set_session_by_pid(bool known) { by_pid_ = known; }

  std::vector<Inhibitor> inhibitors() const {
    std::lock_guard lk(mu_);
    return inhibitors_;
  }
  // Every holder of the n-th inhibitor's descriptor has closed it.
  bool released(std::size_t n) const {
    std::lock_guard lk(mu_);
    // An inhibitor not taken yet counts as not released, so a test can poll before the call has
    // arrived.
    if (n >= inhibitors_.size()) return false;
    pollfd p{inhibitors_[n].read_end, POLLIN, 0};
    // A pipe's read end reports POLLHUP once the last write end is closed. Nothing is ever written
    // to it, and the timeout of 0 makes this a look without waiting.
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
  }

 private:
  // serve() picks the interfaces by position, the manager at 0 and the session at 1, so their
  // order matters. GDBus checks incoming calls against these signatures, which the formats in
  // on_manager_call have to match.
  static constexpr const char* kXml =
      "<node>"
      " <interface name='org.freedesktop.login1.Manager'>"
      "  <method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "   <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
      "  <method name='GetSessionByPID'><arg type='u' direction='in'/><arg type='o' direction='out'/></method>"
      "  <method name='GetSession'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
      "  <signal name='PrepareForSleep'><arg type='b'/></signal>"
      " </interface>"
      " <interface name='org.freedesktop.login1.Session'>"
      "  <property name='LockedHint' type='b' access='read'/>"
      " </interface>"
      "</node>";

  void serve() {
    bus_ = connect_to(address_);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable manager_vtable = {on_manager_call, nullptr, nullptr, {}};
    static const GDBusInterfaceVTable session_vtable = {nullptr, on_get_property, nullptr, {}};
    // The objects are registered before the name is requested, so a client that finds the name
    // finds them behind it.
    manager_id_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/login1", info->interfaces[0],
                                                    &manager_vtable, this, nullptr, nullptr);
    session_id_ = g_dbus_connection_register_object(bus_, kSessionPath, info->interfaces[1], &session_vtable,
                                                    this, nullptr, nullptr);
    // Each registration holds its own reference to its interface, so the parsed tree can go.
    g_dbus_node_info_unref(info);
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }

  static void on_manager_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                              GVariant* params, GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<FakeLogind*>(data);
    const std::string name = method;
    if (name == "Inhibit") {
      const gchar *what, *who, *why, *mode;
      // "&s" only borrows the strings from params; they are copied when the Inhibitor is stored.
      g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed", "pipe");
        return;
      }
      GUnixFDList* list = g_unix_fd_list_new();
      // The list takes a duplicate of the write end. The original is closed next and the duplicate
      // goes with the list, so in the end the client alone holds the pipe open and released() can
      // see it let go.
      const int index = g_unix_fd_list_append(list, fds[1], nullptr);
      ::close(fds[1]);
      {
        std::lock_guard lk(self->mu_);
        // Recorded before the reply is sent, so a caller that has its descriptor also finds its
        // inhibitor in the list.
        self->inhibitors_.push_back({what, who, why, mode, sender, fds[0]});
      }
      // The "h" value is the position in the descriptor list, not a descriptor number.
      g_dbus_method_invocation_return_value_with_unix_fd_list(call, g_variant_new("(h)", index), list);
      g_object_unref(list);
    } else if (name == "GetSessionByPID") {
      guint32 pid = 0;
      g_variant_get(params, "(u)", &pid);
      // Only this very process is known, so the client under test has to run in the test's
      // process. With by_pid_ off it gets logind's error and can reach the session only by its id,
      // through GetSession.
      if (self->by_pid_ && pid == static_cast<guint32>(::getpid())) {
        g_dbus_method_invocation_return_value(call, g_variant_new("(o)", kSessionPath));
      } else {
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.login1.NoSessionForPID",
                                                   "PID does not belong to any known session");
      }
    } else {  // GetSession
      const gchar* id = nullptr;
      g_variant_get(params, "(&s)", &id);
      // The same id that ends kSessionPath; the two have to change together.
      if (std::string(id) == "c7") {
        g_dbus_method_invocation_return_value(call, g_variant_new("(o)", kSessionPath));
      } else {
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.login1.NoSuchSession", "No such session");
      }
    }
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GError**, gpointer data) {
    // The property's name is not looked at, as LockedHint is the only one declared. GDBus takes
    // over the floating value.
    return g_variant_new_boolean(static_cast<FakeLogind*>(data)->locked_.load());
  }

  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint manager_id_ = 0, session_id_ = 0;
  std::atomic<bool> locked_{false};
  std::atomic<bool> by_pid_{true};
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<Inhibitor> inhibitors_;
  std::thread thread_;
};

}  // namespace power_test
