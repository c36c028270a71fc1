/*
 * Shows a tray icon with its menu, as a StatusNotifierItem on the session bus where a host
 * displays such items and as a GtkStatusIcon otherwise. The constructor starts the bus side; the
 * watcher's answers and signals then end in set_host_present, which hides or shows the legacy
 * icon. One Menu is built twice, as a dbusmenu tree and as a GTK menu, and changes to its items
 * reach both copies through handlers.post_ui. Callbacks hold raw pointers to Impl, so work that
 * may finish after the tray checks the shared alive flag before touching it.
 */
#include "linux/status_notifier.hpp"

#include <gtk/gtk.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <vector>

namespace ostrel::shell {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

// GDBus checks incoming calls against this description before the handlers in start_bus see them.
// A property listed here needs a branch in Impl::property that returns the same type, as WindowId
// has type i and returns an int32.
constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

// The icon as the protocol carries it: one ARGB32 image, bytes in network order.
GVariant* pixmaps_of(const Image& icon) {
  GVariantBuilder images;
  g_variant_builder_init(&images, G_VARIANT_TYPE("a(iiay)"));
  if (icon.width && icon.height && icon.rgba.size() == std::size_t(icon.width) * icon.height * 4) {
    std::vector<std::uint8_t> argb(icon.rgba.size());
    // Alpha moves to the front: the pixel 10 20 30 ff is sent as ff 10 20 30.
    for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
      argb[i] = icon.rgba[i + 3];
      argb[i + 1] = icon.rgba[i];
      argb[i + 2] = icon.rgba[i + 1];
      argb[i + 3] = icon.rgba[i + 2];
    }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&images, "(ii@ay)", gint32(icon.width), gint32(icon.height), bytes);
  }
  return g_variant_builder_end(&images);
}

}  // namespace

GdkPixbuf* pixbuf_of(const Image& image) {
  if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t(image.width) * image.height * 4) {
    return nullptr;
  }
  // The bytes are a copy that the pixbuf keeps alive by its own reference, so image may change or
  // go afterwards.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                            int(image.height), int(image.width * 4));
  g_bytes_unref(bytes);
  return pb;
}

// State behind the tray, for the bus and the legacy icon alike. Its address is given to D-Bus and
// GTK callbacks as user data, so it must not move while they are registered.
struct StatusNotifierTray::Impl {
  std::string id, title, tooltip;
  Handlers handlers;
  Image icon;
  std::shared_ptr<Menu> menu;

  GDBusConnection* bus = nullptr;
  std::string bus_name;
  guint owner = 0, watcher_watch = 0, registration = 0, host_signal = 0;
  GDBusNodeInfo* node = nullptr;
  DbusmenuServer* menu_server = nullptr;
  bool host_present = false;

  // The legacy tray icon and its menu, shown while no StatusNotifier host runs.
  GtkStatusIcon* legacy = nullptr;
  GtkWidget* legacy_menu = nullptr;

  // The menu's items, each watched for changes while it is shown.
  struct Shown {
    std::weak_ptr<MenuItem> item;
    std::size_t token = 0;
    // Borrowed pointers into the built menus, several when the item appears more than once.
    // forget_items must drop them before the menus are torn down.
    std::vector<DbusmenuMenuitem*> exported;
    std::vector<GtkWidget*> legacy;
  };
  std::map<MenuItem*, Shown> shown;
  // Dropped once the tray is gone: changes posted before then are skipped.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

  bool start_bus();
  void register_with_watcher();
  void set_host_present(bool present);
  void emit(const char* signal, GVariant* args = nullptr);
  GVariant* property(const char* name);

  void build_menus();
  void forget_items();
  void export_entries(DbusmenuMenuitem* parent, const Menu& m);
  void legacy_entries(GtkWidget* shell, const Menu& m);
  void watch(const std::shared_ptr<MenuItem>& item, DbusmenuMenuitem* exported, GtkWidget* legacy_widget);
  static void apply(const MenuItem& item, DbusmenuMenuitem* exported);
  static void apply(const MenuItem& item, GtkWidget* legacy_widget);
  void show_legacy(bool shown);
};

// ---- the item on the bus ----

bool StatusNotifierTray::Impl::start_bus() {
  GError* err = nullptr;
  // This is the process's shared connection: dropping our reference does not close it, so each
  // registration below has to be undone by hand in the destructor.
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      // Methods: a left click is Activate; the host opens the menu itself.
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
          GDBusMethodInvocation* call, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Answered before the handler runs, so the host does not wait for it. The other methods
        // get the same empty reply and do nothing.
        g_dbus_method_invocation_return_value(call, nullptr);
        if (std::string_view(method) == "Activate" && self->handlers.on_activate) self->handlers.on_activate();
      },
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
          gpointer data) -> GVariant* { return static_cast<Impl*>(data)->property(name); },
      nullptr,
      {}};
  // The object goes on the bus before the name and the watcher, so a host told about the item
  // finds it there.
  registration = g_dbus_connection_register_object(bus, kItemPath, node->interfaces[0], &vtable, this, nullptr,
                                                   nullptr);
  menu_server = dbusmenu_server_new(kMenuPath);
  // Gives each tray of one process its own name: with pid 4321, the names end in -4321-1, then
  // -4321-2.
  static std::atomic<int> serial{0};
  bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  owner = g_bus_own_name_on_connection(bus, bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                       nullptr);
  // A watcher that starts (or starts again) later gets the item then.
  watcher_watch = g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        static_cast<Impl*>(data)->register_with_watcher();
      },
      +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<Impl*>(data)->set_host_present(false); }, this,
      nullptr);
  host_signal = g_dbus_connection_signal_subscribe(
      bus, kWatcherName, kWatcherName, "StatusNotifierHostRegistered", kWatcherPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
        static_cast<Impl*>(data)->set_host_present(true);
      },
      this, nullptr);
  return true;
}

// Runs each time the watcher's name gains an owner. Two calls are chained: the registration, then
// a query whether a host is there. Both are asynchronous, so the UI is not held up by a slow
// watcher.
void StatusNotifierTray::Impl::register_with_watcher() {
  struct Call {
    std::shared_ptr<std::atomic<bool>> alive;
    Impl* self;
  };
  // Passed from the first callback to the second; each way out deletes it exactly once. It shares
  // alive because the calls are not cancelled and may answer after the tray is gone.
  auto* call = new Call{alive, this};
  g_dbus_connection_call(
      bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name.c_str()),
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* call = static_cast<Call*>(data);
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
        if (reply) g_variant_unref(reply);
        g_clear_error(&err);
        if (!*call->alive || !reply) {
          delete call;
          return;
        }
        // Registered: whether a host shows it decides between this icon and the legacy one.
        g_dbus_connection_call(
            G_DBUS_CONNECTION(source), kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            +[](GObject* source, GAsyncResult* res, gpointer data) {
              auto* call = static_cast<Call*>(data);
              // A failed query or a value that is not a boolean counts as no host, so the legacy
              // icon appears rather than none.
              GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
              bool host = false;
              if (reply) {
                GVariant* value = nullptr;
                g_variant_get(reply, "(v)", &value);
                host = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
                if (value) g_variant_unref(value);
                g_variant_unref(reply);
              }
              if (*call->alive) call->self->set_host_present(host);
              delete call;
            },
            call);
      },
      call);
}

void StatusNotifierTray::Impl::set_host_present(bool present) {
  host_present = present;
  show_legacy(!present);
}

void StatusNotifierTray::Impl::emit(const char* signal, GVariant* args) {
  if (!bus) return;
  g_dbus_connection_emit_signal(bus, nullptr, kItemPath, "org.kde.StatusNotifierItem", signal, args, nullptr);
}

// Builds a fresh variant from the current fields at each read, so a setter has only to store its
// value before it emits. GDBus takes over the returned reference.
GVariant* StatusNotifierTray::Impl::property(const char* name) {
  const std::string_view n = name;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(id.c_str());
  if (n == "Title") return g_variant_new_string(title.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconName") return g_variant_new_string("");
  if (n == "IconPixmap") return pixmaps_of(icon);
  if (n == "ToolTip") {
    // The four fields are icon name, icon image, title and description; the tooltip text goes in
    // as the title, and the empty image gives an empty array.
    return g_variant_new("(s@a(iiay)ss)", "", pixmaps_of(Image{}), tooltip.c_str(), "");
  }
  // False tells the host to call Activate on a left click instead of opening the menu.
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

// ---- the menu: exported over D-Bus and built for the legacy icon ----

void StatusNotifierTray::Impl::build_menus() {
  // Must come first: shown holds raw pointers to the entries that are about to be freed.
  forget_items();
  if (menu_server) {
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    if (menu) export_entries(root, *menu);
    dbusmenu_server_set_root(menu_server, root);
    g_object_unref(root);
  }
  if (legacy_menu) {
    gtk_widget_destroy(legacy_menu);
    g_object_unref(legacy_menu);
  }
  legacy_menu = gtk_menu_new();
  g_object_ref_sink(legacy_menu);
  if (menu) legacy_entries(legacy_menu, *menu);
  gtk_widget_show_all(legacy_menu);
}

void StatusNotifierTray::Impl::forget_items() {
  for (auto& [key, s] : shown) {
    if (auto item = s.item.lock()) item->unobserve(s.token);
  }
  shown.clear();
}

// Fills parent from m, recursing into submenus. Separators at the top or in a row are dropped:
// separator, A, separator, separator, B is exported as A, separator, B. A skipped window action
// leaves last_separator alone, so the separators around it merge too.
void StatusNotifierTray::Impl::export_entries(DbusmenuMenuitem* parent, const Menu& m) {
  bool last_separator = true;  // no separator at the top
  for (const auto& e : m.entries) {
    DbusmenuMenuitem* mi = nullptr;
    if (e.kind == MenuEntry::Kind::Item) {
      mi = dbusmenu_menuitem_new();
      apply(*e.item, mi);
      // A disabled item cannot be clicked, whatever a host sends.
      auto* cb = new std::function<void()>([this, weak = std::weak_ptr<MenuItem>(e.item)] {
        auto item = weak.lock();
        if (item && item->enabled() && handlers.on_item) handlers.on_item(item->id());
      });
      g_signal_connect_data(
          mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
          G_CALLBACK(+[](DbusmenuMenuitem*, guint, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
          cb, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
      watch(e.item, mi, nullptr);
      last_separator = false;
    } else if (e.kind == MenuEntry::Kind::Submenu) {
      mi = dbusmenu_menuitem_new();
      dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, e.text.c_str());
      dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY, DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
      if (e.submenu) export_entries(mi, *e.submenu);
      last_separator = false;
    } else if (e.predefined == Predefined::Separator) {
      if (last_separator) continue;
      mi = dbusmenu_menuitem_new();
      dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
      last_separator = true;
    } else {
      continue;  // window actions have no window to act on in the tray
    }
    dbusmenu_menuitem_child_append(parent, mi);
    g_object_unref(mi);
  }
}

// The GTK twin of export_entries: both must treat kinds and separators alike, or the two trays
// would show different menus. Widgets start with a floating reference that the menu shell takes
// over, hence no unref here.
void StatusNotifierTray::Impl::legacy_entries(GtkWidget* shell, const Menu& m) {
  bool last_separator = true;
  for (const auto& e : m.entries) {
    GtkWidget* w = nullptr;
    if (e.kind == MenuEntry::Kind::Item) {
      w = gtk_menu_item_new_with_label("");
      apply(*e.item, w);
      // A disabled item cannot be clicked, whatever a host sends.
      auto* cb = new std::function<void()>([this, weak = std::weak_ptr<MenuItem>(e.item)] {
        auto item = weak.lock();
        if (item && item->enabled() && handlers.on_item) handlers.on_item(item->id());
      });
      g_signal_connect_data(
          w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
          cb, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
      watch(e.item, nullptr, w);
      last_separator = false;
    } else if (e.kind == MenuEntry::Kind::Submenu) {
      w = gtk_menu_item_new_with_label(e.text.c_str());
      GtkWidget* sub = gtk_menu_new();
      if (e.submenu) legacy_entries(sub, *e.submenu);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
      last_separator = false;
    } else if (e.predefined == Predefined::Separator) {
      if (last_separator) continue;
      w = gtk_separator_menu_item_new();
      last_separator = true;
    } else {
      continue;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), w);
  }
}

// Called once for the bus entry and once for the widget of an item; the second call only adds its
// pointer, so an item has one observer however often it appears.
void StatusNotifierTray::Impl::watch(const std::shared_ptr<MenuItem>& item, DbusmenuMenuitem* exported,
                                     GtkWidget* legacy_widget) {
  Shown& s = shown[item.get()];
  if (exported) s.exported.push_back(exported);
  if (legacy_widget) s.legacy.push_back(legacy_widget);
  if (s.token) return;
  s.item = item;
  // Items change from any thread; the menus follow on the UI thread.
  s.token = item->observe([this, weak = std::weak_ptr<MenuItem>(item), alive = alive] {
    handlers.post_ui([this, weak, alive] {
      // By the time this runs the tray may be gone or the menu rebuilt. alive is tested before
      // Impl is touched, and the fresh lookup in shown finds the entries of the current menu, not
      // those that existed at posting.
      auto it = weak.lock();
      if (!*alive || !it) return;
      auto found = shown.find(it.get());
      if (found == shown.end()) return;
      for (DbusmenuMenuitem* mi : found->second.exported) apply(*it, mi);
      for (GtkWidget* w : found->second.legacy) apply(*it, w);
    });
  });
}

// Copies the item's whole present state, so updates that pile up end in the same result. The icon
// travels as PNG bytes, and its property is removed when the item has none, or the former icon
// would stay.
void StatusNotifierTray::Impl::apply(const MenuItem& item, DbusmenuMenuitem* mi) {
  dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, item.text().c_str());
  dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled());
  if (auto icon = item.icon()) {
    if (auto png = encode_png(*icon)) {
      dbusmenu_menuitem_property_set_byte_array(mi, DBUSMENU_MENUITEM_PROP_ICON_DATA, png->data(), png->size());
    }
  } else {
    dbusmenu_menuitem_property_remove(mi, DBUSMENU_MENUITEM_PROP_ICON_DATA);
  }
}

void StatusNotifierTray::Impl::apply(const MenuItem& item, GtkWidget* w) {
  gtk_menu_item_set_label(GTK_MENU_ITEM(w), item.text().c_str());
  gtk_widget_set_sensitive(w, item.enabled());
}

// ---- the legacy system tray ----

void StatusNotifierTray::Impl::show_legacy(bool show) {
  // The icon is created at first need and later hidden, not destroyed. set_icon and set_tooltip
  // update it even while hidden, so it can reappear without a refresh. Hiding before it exists
  // does nothing.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (show && !legacy) {
    legacy = gtk_status_icon_new();
    g_signal_connect(legacy, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       if (self->handlers.on_activate) self->handlers.on_activate();
                     }),
                     this);
    g_signal_connect(legacy, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       if (self->legacy_menu) gtk_menu_popup_at_pointer(GTK_MENU(self->legacy_menu), nullptr);
                     }),
                     this);
    if (GdkPixbuf* pb = pixbuf_of(icon)) {
      gtk_status_icon_set_from_pixbuf(legacy, pb);
      g_object_unref(pb);
    }
    gtk_status_icon_set_tooltip_text(legacy, tooltip.c_str());
    gtk_status_icon_set_title(legacy, title.c_str());
  }
  if (legacy) gtk_status_icon_set_visible(legacy, show);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// ---- the tray ----

StatusNotifierTray::StatusNotifierTray(std::string id, std::string title, Handlers handlers)
    : impl_(std::make_unique<Impl>()) {
  // The fields are filled before start_bus, because once the object is registered hosts may read
  // properties and call handlers. title is copied first and moved only into the tooltip, which
  // starts out the same.
  impl_->id = std::move(id);
  impl_->title = title;
  impl_->tooltip = std::move(title);
  impl_->handlers = std::move(handlers);
  // Without a session bus the legacy icon is the only one; otherwise the
  // watcher's presence and its host decide (a missing watcher is reported at once).
  if (!impl_->start_bus()) impl_->show_legacy(true);
}

StatusNotifierTray::~StatusNotifierTray() {
  // alive is cleared before all else, so posted updates and pending replies leave Impl alone. The
  // bus registrations are then undone while i.bus is still referenced, since undoing them needs
  // the connection.
  Impl& i = *impl_;
  *i.alive = false;
  i.forget_items();
  if (i.host_signal) g_dbus_connection_signal_unsubscribe(i.bus, i.host_signal);
  if (i.watcher_watch) g_bus_unwatch_name(i.watcher_watch);
  if (i.owner) g_bus_unown_name(i.owner);
  if (i.registration) g_dbus_connection_unregister_object(i.bus, i.registration);
  if (i.menu_server) g_object_unref(i.menu_server);
  if (i.node) g_dbus_node_info_unref(i.node);
  if (i.legacy_menu) {
    gtk_widget_destroy(i.legacy_menu);
    g_object_unref(i.legacy_menu);
  }
  if (i.legacy) g_object_unref(i.legacy);
  if (i.bus) g_object_unref(i.bus);
}

void StatusNotifierTray::set_icon(const Image& icon) {
  // Stored before the signal, because hosts answer NewIcon by reading IconPixmap again. An image
  // that pixbuf_of refuses leaves the legacy icon's picture as it is.
  impl_->icon = icon;
  impl_->emit("NewIcon");
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (impl_->legacy) {
    if (GdkPixbuf* pb = pixbuf_of(icon)) {
      gtk_status_icon_set_from_pixbuf(impl_->legacy, pb);
      g_object_unref(pb);
    }
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void StatusNotifierTray::set_tooltip(const std::string& text) {
  impl_->tooltip = text;
  impl_->emit("NewToolTip");
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (impl_->legacy) gtk_status_icon_set_tooltip_text(impl_->legacy, text.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void StatusNotifierTray::set_menu(const std::shared_ptr<Menu>& menu) {
  // Rebuilds both menus; call it on the UI thread, as it creates GTK widgets. Only items are
  // observed, so adding or removing entries of the same Menu shows after another call. A null menu
  // empties both.
  impl_->menu = menu;
  impl_->build_menus();
}

}  // namespace ostrel::shell
