// Menus: plain items, icon items, predefined items, separators and submenus.
//
// A menu is built once from entries; its items stay shared handles whose text,
// enabled state and icon may be changed from any thread. The shell observes
// the items and applies each change to the real widgets on the UI thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/image.hpp"

namespace ostrel::shell {

// A keyboard shortcut such as "CmdOrCtrl+Shift+M" (Ctrl on this system).
struct Accelerator {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  std::string key;  // one character ("Q", ","), or a named key ("F5", "Enter", "Space"...)
  bool operator==(const Accelerator&) const = default;
};
// None when the text is not a shortcut.
std::optional<Accelerator> parse_accelerator(std::string_view text);

class MenuItem {
 public:
  // An unparsable accelerator text is dropped: the item has no shortcut.
  static std::shared_ptr<MenuItem> create(std::string id, std::string text, bool enabled,
                                          std::optional<std::string> accelerator = std::nullopt,
                                          std::optional<Image> icon = std::nullopt);

  const std::string& id() const { return id_; }
  const std::optional<Accelerator>& accelerator() const { return accelerator_; }
  std::string text() const;
  bool enabled() const;
  std::optional<Image> icon() const;
  bool has_icon() const;  // created as an icon item

  void set_text(std::string text);
  void set_enabled(bool enabled);
  void set_icon(std::optional<Image> icon);

  // For the shell: called after every change, on the changing thread.
  std::size_t observe(std::function<void()> fn);
  void unobserve(std::size_t token);

 private:
  MenuItem() = default;
  void changed();

  std::string id_;
  std::optional<Accelerator> accelerator_;
  bool icon_item_ = false;
  mutable std::mutex mu_;
  std::string text_;
  bool enabled_ = true;
  std::optional<Image> icon_;
  std::map<std::size_t, std::function<void()>> observers_;
  std::size_t next_token_ = 1;
};

enum class Predefined {
  Separator, About, Services, Hide, HideOthers, ShowAll, CloseWindow,
  Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Maximize, Fullscreen,
};

struct AboutMetadata {
  std::string name;
  std::string version;
  std::string comments;  // the closing line
};

struct Menu;

struct MenuEntry {
  enum class Kind { Item, Predefined, Submenu };
  Kind kind = Kind::Item;
  std::shared_ptr<MenuItem> item;  // Item
  Predefined predefined = Predefined::Separator;
  std::string text;                // Predefined text, Submenu title
  AboutMetadata about;             // Predefined::About
  std::shared_ptr<Menu> submenu;   // Submenu

  static MenuEntry of(std::shared_ptr<MenuItem> item);
  static MenuEntry separator();
  static MenuEntry predefined_item(Predefined kind, std::string text);
  static MenuEntry about_item(std::string text, AboutMetadata about);
  static MenuEntry sub(std::string title, std::shared_ptr<Menu> menu);
};

struct Menu {
  std::vector<MenuEntry> entries;
  static std::shared_ptr<Menu> make(std::vector<MenuEntry> entries);
  // Every item of the menu and its submenus, depth first.
  std::vector<std::shared_ptr<MenuItem>> items() const;
};

}  // namespace ostrel::shell
