// The tray icon as a StatusNotifierItem on the session bus (GDBus), its menu
// exported with libdbusmenu-glib, and the legacy system tray (XEmbed, through
// GtkStatusIcon) where no StatusNotifier host runs.
//
// A StatusNotifier host (the panels of KDE Plasma, Xfce, LXQt, Cinnamon,
// MATE, GNOME with the AppIndicator extension...) calls `Activate` for a left
// click and shows the exported menu itself; the legacy tray reports a left click
// as "activate" and a right click as "popup-menu". Either way a left click
// reaches `on_activate` and a menu item's click reaches `on_item` with the
// item's id. The item registers with the watcher whenever one appears on the
// bus; while none with a host runs, the legacy icon is shown instead.
//
// Everything runs on the GTK main loop's thread (the UI thread): the methods
// and the callbacks alike.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/image.hpp"
#include "platform/menu.hpp"

typedef struct _GdkPixbuf GdkPixbuf;

namespace ostrel::shell {

// A new pixbuf of an RGBA image (the caller unrefs it); null for an empty or malformed image.
GdkPixbuf* pixbuf_of(const Image& image);

class StatusNotifierTray {
 public:
  struct Handlers {
    std::function<void()> on_activate;                      // a left click on the icon
    std::function<void(const std::string& id)> on_item;     // a click on a menu item
    std::function<void(std::function<void()>)> post_ui;     // runs a job on the UI thread
  };
  // `id` names the item to the host; `title` is its title and first tooltip.
  StatusNotifierTray(std::string id, std::string title, Handlers handlers);
  ~StatusNotifierTray();
  StatusNotifierTray(const StatusNotifierTray&) = delete;
  StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

  void set_icon(const Image& icon);
  void set_tooltip(const std::string& text);
  void set_menu(const std::shared_ptr<Menu>& menu);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::shell
