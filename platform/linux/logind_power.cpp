// Sleep, wake and the session lock from systemd-logind, through GDBus.
//
// Each layer opens a connection of its own to the bus (never the process's
// shared one, which ends the program when the bus closes it).
//
// PowerEvents: a thread of the layer runs a GLib main loop on a context of its
// own; the registration (connection, first inhibitor, subscriptions) runs
// there, and so does every PrepareForSleep signal with its callback. Only
// signals whose sender is logind's current owner of the name are taken: the
// bus filters broadcasts by the name, not signals sent to us directly.
//
// The layer must not be destroyed from its own callback.
//
// SessionLock: plain synchronous calls on the caller's thread; the session's
// object path is found once (by our process id, else by XDG_SESSION_ID) and
// looked for again after a failed read.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/power.hpp"

namespace ostrel::shell {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kBus = "org.freedesktop.DBus";
constexpr int kCallTimeoutMs = 5000;

// The GError as an error value carrying its code; frees it.
Error take_error(GError* err, const char* fallback) {
  const int code = err ? err->code : 0;
  if (err && g_dbus_error_is_remote_error(err)) g_dbus_error_strip_remote_error(err);
  std::string message = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return Error::with(std::move(message), PowerErrorCode{code});
}

Result<GDBusConnection*> connect(const std::optional<std::string>& address) {
  GError* err = nullptr;
  std::string where;
  if (address) {
    where = *address;
  } else {
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (!found) return take_error(err, "bus système introuvable");
    where = found;
    g_free(found);
  }
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(where.c_str(), flags, nullptr, nullptr, &err);
  if (!bus) return take_error(err, "bus injoignable");
  return bus;
}

struct VariantRef {
  GVariant* v = nullptr;
  ~VariantRef() {
    if (v) g_variant_unref(v);
  }
};

// A call to logind's manager replying one object path.
Result<std::string> manager_path_call(GDBusConnection* bus, const char* method, GVariant* args) {
  GError* err = nullptr;
  VariantRef reply{g_dbus_connection_call_sync(bus, kLogind, kManagerPath, kManager, method, args,
                                               G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                               nullptr, &err)};
  if (!reply.v) return take_error(err, "réponse absente");
  const gchar* path = nullptr;
  g_variant_get(reply.v, "(&o)", &path);
  return std::string(path);
}

class LogindPowerEvents final : public PowerEvents {
 public:
  explicit LogindPowerEvents(std::optional<std::string> address) : address_(std::move(address)) {}

  ~LogindPowerEvents() override {
    if (thread_.joinable()) {
      g_main_context_invoke(
          context_,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
      thread_.join();
    }
    if (loop_) g_main_loop_unref(loop_);
    if (context_) g_main_context_unref(context_);
  }

  Status start(PowerCallback callback) override {
    if (context_) return Error("notifications déjà enregistrées");
    callback_ = std::move(callback);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<Status> started;
    auto outcome = started.get_future();
    thread_ = std::thread([this, &started] { run(started); });
    Status status = outcome.get();
    if (!status) thread_.join();
    return status;
  }

 private:
  void run(std::promise<Status>& started) {
    g_main_context_push_thread_default(context_);
    Status status = register_on_bus();
    const bool ok = status.ok();
    started.set_value(std::move(status));
    if (ok) g_main_loop_run(loop_);
    if (sleep_signal_) g_dbus_connection_signal_unsubscribe(bus_, sleep_signal_);
    if (owner_signal_) g_dbus_connection_signal_unsubscribe(bus_, owner_signal_);
    release_inhibitor();
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
      bus_ = nullptr;
    }
    g_main_context_pop_thread_default(context_);
  }

  // Subscriptions first: the bus installs their rules before it passes on the
  // calls that follow, so no change of owner and no sleep after the first
  // inhibitor can be missed.
  Status register_on_bus() {
    auto bus = connect(address_);
    if (!bus) return std::move(bus).error();
    bus_ = *bus;

    owner_signal_ = g_dbus_connection_signal_subscribe(bus_, kBus, kBus, "NameOwnerChanged", "/org/freedesktop/DBus",
                                                       kLogind, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, this,
                                                       nullptr);
    GError* err = nullptr;
    VariantRef owner{g_dbus_connection_call_sync(bus_, kBus, "/org/freedesktop/DBus", kBus, "GetNameOwner",
                                                 g_variant_new("(s)", kLogind), G_VARIANT_TYPE("(s)"),
                                                 G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err)};
    if (!owner.v) return take_error(err, "logind absent");
    const gchar* name = nullptr;
    g_variant_get(owner.v, "(&s)", &name);
    owner_ = name;

    sleep_signal_ = g_dbus_connection_signal_subscribe(bus_, kLogind, kManager, "PrepareForSleep", kManagerPath,
                                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep,
                                                       this, nullptr);
    return take_inhibitor();
  }

  // A "delay" sleep inhibitor: logind waits for its descriptor to be closed
  // (within its own limit) before the computer sleeps.
  Status take_inhibitor() {
    GError* err = nullptr;
    GUnixFDList* fds = nullptr;
    VariantRef reply{g_dbus_connection_call_with_unix_fd_list_sync(
        bus_, kLogind, kManagerPath, kManager, "Inhibit",
        g_variant_new("(ssss)", "sleep", "Ostrel", "annonce de la mise en veille au serveur", "delay"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &err)};
    if (!reply.v) {
      if (fds) g_object_unref(fds);
      return take_error(err, "inhibition refusée");
    }
    gint32 index = -1;
    g_variant_get(reply.v, "(h)", &index);
    int fd = fds ? g_unix_fd_list_get(fds, index, &err) : -1;
    if (fds) g_object_unref(fds);
    if (fd < 0) return take_error(err, "descripteur d'inhibition absent");
    inhibitor_ = fd;
    return {};
  }

  void release_inhibitor() {
    if (inhibitor_ < 0) return;
    ::close(inhibitor_);
    inhibitor_ = -1;
  }

  static void on_owner_changed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                               GVariant* params, gpointer data) {
    auto* self = static_cast<LogindPowerEvents*>(data);
    if (!sender || std::string_view(sender) != kBus) return;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
    const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (std::string_view(name) == kLogind) self->owner_ = new_owner;
  }

  static void on_prepare_for_sleep(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                                   GVariant* params, gpointer data) {
    auto* self = static_cast<LogindPowerEvents*>(data);
    if (!sender || self->owner_.empty() || self->owner_ != sender) return;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
    gboolean going_to_sleep = FALSE;
    g_variant_get(params, "(b)", &going_to_sleep);
    if (going_to_sleep) {
      self->callback_(kPowerAboutToSleep);
      self->release_inhibitor();
    } else {
      self->callback_(kPowerResumedAutomatically);
      if (self->inhibitor_ < 0) (void)self->take_inhibitor();
    }
  }

  std::optional<std::string> address_;
  PowerCallback callback_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Used on the layer's thread only.
  GDBusConnection* bus_ = nullptr;
  guint sleep_signal_ = 0, owner_signal_ = 0;
  std::string owner_;
  int inhibitor_ = -1;
  std::thread thread_;
};

class LogindSessionLock final : public SessionLock {
 public:
  explicit LogindSessionLock(std::optional<std::string> address) : address_(std::move(address)) {}
  ~LogindSessionLock() override { drop_bus(); }

  Result<bool> locked() override {
    std::lock_guard lock(mu_);
    if (bus_ && g_dbus_connection_is_closed(bus_)) drop_bus();
    if (!bus_) {
      auto bus = connect(address_);
      if (!bus) return std::move(bus).error();
      bus_ = *bus;
    }
    if (session_.empty()) {
      auto found = find_session();
      if (!found) return std::move(found).error();
      session_ = std::move(found).value();
    }
    auto hint = read_locked_hint();
    if (!hint) session_.clear();
    return hint;
  }

 private:
  void drop_bus() {
    if (!bus_) return;
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    bus_ = nullptr;
    session_.clear();
  }

  Result<std::string> find_session() {
    auto by_pid = manager_path_call(bus_, "GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(::getpid())));
    if (by_pid) return by_pid;
    const char* id = std::getenv("XDG_SESSION_ID");
    if (!id || !*id || !g_utf8_validate(id, -1, nullptr)) return by_pid;
    return manager_path_call(bus_, "GetSession", g_variant_new("(s)", id));
  }

  Result<bool> read_locked_hint() {
    GError* err = nullptr;
    VariantRef reply{g_dbus_connection_call_sync(bus_, kLogind, session_.c_str(), "org.freedesktop.DBus.Properties",
                                                 "Get", g_variant_new("(ss)", kSession, "LockedHint"),
                                                 G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                 nullptr, &err)};
    if (!reply.v) return take_error(err, "réponse absente");
    VariantRef value;
    g_variant_get(reply.v, "(v)", &value.v);
    if (!g_variant_is_of_type(value.v, G_VARIANT_TYPE_BOOLEAN)) return Error("LockedHint n'est pas un booléen");
    return g_variant_get_boolean(value.v) != FALSE;
  }

  std::optional<std::string> address_;
  std::mutex mu_;
  GDBusConnection* bus_ = nullptr;
  std::string session_;
};

}  // namespace

std::shared_ptr<PowerEvents> make_logind_power_events(std::optional<std::string> bus_address) {
  return std::make_shared<LogindPowerEvents>(std::move(bus_address));
}

std::shared_ptr<SessionLock> make_logind_session_lock(std::optional<std::string> bus_address) {
  return std::make_shared<LogindSessionLock>(std::move(bus_address));
}

}  // namespace ostrel::shell
