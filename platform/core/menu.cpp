/*
 * Turns accelerator text into modifiers and a key, and builds menus from items, separators and
 * submenus. An item's setters change one field under mu_ and then call changed(), which runs the
 * observers with the lock released. Entries hold items and submenus by shared_ptr, so
 * Menu::items() hands out the very objects the menu holds.
 */
#include "platform/menu.hpp"

#include <cctype>

namespace ostrel::shell {

// Each pass takes the part up to the next plus sign: parts before the last must be modifiers, the
// last must be the key. "Ctrl+Shift+s" gives ctrl, shift and key "S"; an empty part, as in
// "Ctrl+", refuses the whole text.
std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator a;
  std::size_t start = 0;
  bool have_key = false;
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    // "Ctrl++" names the key "+".
    if (plus == start && plus + 1 == text.size()) plus = std::string_view::npos;
    std::string_view part = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (part.empty()) return std::nullopt;
    std::string up;
    // The cast matters: std::toupper is undefined for a negative char, which a non-ASCII byte can
    // be.
    for (char c : part) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool last = plus == std::string_view::npos;
    if (!last) {
      if (up == "CMDORCTRL" || up == "COMMANDORCONTROL" || up == "CTRL" || up == "CONTROL") a.ctrl = true;
      else if (up == "SHIFT") a.shift = true;
      else if (up == "ALT" || up == "OPTION") a.alt = true;
      else if (up == "SUPER" || up == "META" || up == "CMD" || up == "COMMAND") a.super = true;
      else return std::nullopt;
    } else {
      static const char* named[] = {"ENTER", "SPACE", "TAB", "ESCAPE", "BACKSPACE", "DELETE", "HOME", "END",
                                    "PAGEUP", "PAGEDOWN", "UP", "DOWN", "LEFT", "RIGHT"};
      bool ok = part.size() == 1 && std::isgraph(static_cast<unsigned char>(part[0]));
      // F with one or two digits: "F5" and "F12" pass, "F123" does not.
      if (!ok && up.size() >= 2 && up.size() <= 3 && up[0] == 'F') {
        ok = true;
        for (std::size_t i = 1; i < up.size(); ++i) ok = ok && std::isdigit(static_cast<unsigned char>(up[i]));
      }
      for (const char* n : named) ok = ok || up == n;
      if (!ok) return std::nullopt;
      a.key = up;
      have_key = true;
      break;
    }
    start = plus + 1;
  }
  if (!have_key) return std::nullopt;
  return a;
}

std::shared_ptr<MenuItem> MenuItem::create(std::string id, std::string text, bool enabled,
                                           std::optional<std::string> accelerator, std::optional<Image> icon) {
  std::shared_ptr<MenuItem> item(new MenuItem());
  item->id_ = std::move(id);
  item->text_ = std::move(text);
  item->enabled_ = enabled;
  // Text that does not parse leaves the item without an accelerator; creation still succeeds.
  if (accelerator) item->accelerator_ = parse_accelerator(*accelerator);
  // set_icon() leaves this flag alone, so has_icon() tells whether the item was created with an
  // icon, not whether it holds one now.
  item->icon_item_ = icon.has_value();
  item->icon_ = std::move(icon);
  return item;
}

std::string MenuItem::text() const {
  std::lock_guard lock(mu_);
  return text_;
}
bool MenuItem::enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}
std::optional<Image> MenuItem::icon() const {
  std::lock_guard lock(mu_);
  return icon_;
}
bool MenuItem::has_icon() const { return icon_item_; }

void MenuItem::set_text(std::string text) {
  {
    // The lock must end with this block, because changed() takes mu_ itself. Observers are told
    // even when the new text equals the old.
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }
  changed();
}
void MenuItem::set_enabled(bool enabled) {
  {
    std::lock_guard lock(mu_);
    enabled_ = enabled;
  }
  changed();
}
void MenuItem::set_icon(std::optional<Image> icon) {
  {
    std::lock_guard lock(mu_);
    icon_ = std::move(icon);
  }
  changed();
}

// The token returned is what unobserve() needs; the counter only rises, so a removed observer's
// token is not handed out again.
std::size_t MenuItem::observe(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const std::size_t t = next_token_++;
  observers_.emplace(t, std::move(fn));
  return t;
}
void MenuItem::unobserve(std::size_t token) {
  std::lock_guard lock(mu_);
  observers_.erase(token);
}
void MenuItem::changed() {
  // Observers run from a copy, outside the lock, so they may read the item or call unobserve()
  // without blocking on mu_. One removed after the copy was made can still be called once more.
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    for (const auto& [_, f] : observers_) fns.push_back(f);
  }
  for (const auto& f : fns) f();
}

MenuEntry MenuEntry::of(std::shared_ptr<MenuItem> item) {
  MenuEntry e;
  e.kind = Kind::Item;
  e.item = std::move(item);
  return e;
}
MenuEntry MenuEntry::separator() {
  MenuEntry e;
  e.kind = Kind::Predefined;
  e.predefined = Predefined::Separator;
  return e;
}
MenuEntry MenuEntry::predefined_item(Predefined kind, std::string text) {
  MenuEntry e;
  e.kind = Kind::Predefined;
  e.predefined = kind;
  e.text = std::move(text);
  return e;
}
MenuEntry MenuEntry::about_item(std::string text, AboutMetadata about) {
  MenuEntry e = predefined_item(Predefined::About, std::move(text));
  e.about = std::move(about);
  return e;
}
MenuEntry MenuEntry::sub(std::string title, std::shared_ptr<Menu> menu) {
  MenuEntry e;
  e.kind = Kind::Submenu;
  e.text = std::move(title);
  e.submenu = std::move(menu);
  return e;
}

std::shared_ptr<Menu> Menu::make(std::vector<MenuEntry> entries) {
  auto m = std::make_shared<Menu>();
  m->entries = std::move(entries);
  return m;
}

// Walks depth first in entry order, a submenu's items standing where the submenu does. Predefined
// entries and null pointers are skipped, and an item listed twice appears twice. A menu must not
// contain itself, or the recursion would not end.
std::vector<std::shared_ptr<MenuItem>> Menu::items() const {
  std::vector<std::shared_ptr<MenuItem>> out;
  for (const auto& e : entries) {
    if (e.kind == MenuEntry::Kind::Item && e.item) out.push_back(e.item);
    if (e.kind == MenuEntry::Kind::Submenu && e.submenu) {
      auto sub = e.submenu->items();
      out.insert(out.end(), sub.begin(), sub.end());
    }
  }
  return out;
}

}  // namespace ostrel::shell
