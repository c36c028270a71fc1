// The services of the neighbouring subsystems that the desktop host calls:
// preference files and the credential store, the session and device tasks,
// the tray, menus and windows, sharing and deep links, power watching and the
// update watcher.
//
// Each is a replaceable function. Services::defaults() gives what the host
// does while the subsystem that owns a service is not part of the program:
// the preference files are read and written by their own rules, the
// credential store holds nothing, the main window is shown,
// the menus carry the settings and quit items, and every background task or
// desktop integration does nothing. The subsystems install their own
// functions over these when they are added.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/folder_services.hpp"
#include "platform/menu.hpp"
#include "platform/shell.hpp"
#include "support/error.hpp"
#include "runtime/select.hpp"

namespace ostrel {
struct ClientConfig;
}

namespace ostrel::desktop {

struct Desktop;
using AppHandle = std::shared_ptr<Desktop>;

// app.json.
struct AppPrefs {
  bool show_in_dock = true;
  bool notifications = true;
  bool auto_update = true;
  std::string theme = "system";
  friend bool operator==(const AppPrefs&, const AppPrefs&) = default;
};

// login.json: the remembered sign-in.
struct Prefs {
  std::string server;
  std::string login;
  std::string device;
  bool remember = true;
  friend bool operator==(const Prefs&, const Prefs&) = default;
};

// The server's open question about this device.
struct DeviceQuestion {
  std::string id;
  std::int64_t question_at = 0;
  friend bool operator==(const DeviceQuestion&, const DeviceQuestion&) = default;
};

struct Services {
  // Preference files and the credential store.
  std::function<AppPrefs()> load_app_prefs;
  std::function<void(const AppPrefs&)> save_app_prefs;
  std::function<Prefs()> load_login_prefs;
  std::function<std::optional<std::string>(const std::string& server, const std::string& login)>
      load_saved_password;
  // Whether a password is saved for that account (the view's `has_password`);
  // may answer from a cache that the store's changes clear.
  std::function<bool(const std::string& server, const std::string& login)> has_saved_password;

  // Session and devices.
  std::function<Task<void>(AppHandle, std::string server, std::string login, std::string device,
                           std::string password)>
      auto_relogin;
  std::function<Task<void>(AppHandle, ClientConfig)> remote_wipe_check;
  // At start: the report of an earlier wipe the server has not taken yet.
  std::function<Task<void>(AppHandle)> report_pending_wipe;
  std::function<Task<void>(AppHandle)> account_loop;
  std::function<Task<void>(AppHandle)> notices_loop;

  // Tray, menus, windows, desktop integration.
  std::function<Result<std::shared_ptr<shell::Menu>>(AppHandle)> build_app_menu;
  std::function<void(AppHandle, const std::string& id)> on_menu_event;
  std::function<void(AppHandle, const std::string& id)> on_tray_menu_event;
  std::function<void(AppHandle, const shell::TrayIconEvent&)> on_tray_icon_event;
  std::function<Task<void>(AppHandle)> tray_animation_task;
  std::function<void(AppHandle, const std::string& path)> share_path;
  std::function<Task<void>(AppHandle)> mirror_launch_task;
  std::function<Task<void>(AppHandle)> startup_mirror_task;
  std::function<void()> register_explorer_verb;
  std::function<void(AppHandle)> start_power_watch;

  // Updates.
  std::function<void(AppHandle)> spawn_update_watcher;

  // Synced folders: the recycle bin and the file manager's look of a folder;
  // none until the synced-folder subsystem installs this desktop's layers.
  std::shared_ptr<shell::RecycleBin> recycle_bin;
  std::shared_ptr<shell::FolderLook> folder_look;

  static Services defaults();
};

}  // namespace ostrel::desktop
