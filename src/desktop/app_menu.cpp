/*
 * Builds the menu bar from the inside out: items first, then the submenus that hold them, then the
 * bar itself. app_menu_item makes the program's own entries, while the shell's predefined ones are
 * made in place. The first item that fails is remembered in a variable shared by the submenus, and
 * the checks between them turn it into the result, so no bar is returned with one of its own items
 * missing.
 */
#include "src/desktop/app_menu.hpp"



namespace ostrel::desktop {

using shell::Menu;
using shell::MenuEntry;
using shell::Predefined;

Result<std::shared_ptr<shell::MenuItem>> app_menu_item(const AppHandle&, const std::string& word,
                                                       const std::string& text, std::optional<std::string> shortcut) {
  auto item = shell::MenuItem::create("app:" + word, text, true, std::move(shortcut));
  if (!item) return Error("menu item could not be created");
  return item;
}

Result<std::shared_ptr<Menu>> build_app_menu(const AppHandle& app) {
  const shell::AboutMetadata about{"Ostrel", std::string(kAppVersion), "Kestrun"};

  struct Row {
    const char* word;
    const char* text;
    std::optional<std::string> shortcut;
  };
  std::optional<Error> failed;
  // An initializer list has no way to return early, so a failed item leaves a separator in its
  // place and its error goes into failed. That separator is never shown, because the check after
  // the list returns first. Later failures in the same list do not replace the first error.
  auto item = [&](const Row& r) -> MenuEntry {
    auto made = app_menu_item(app, r.word, r.text, r.shortcut);
    if (!made) {
      if (!failed) failed = made.error();
      return MenuEntry::separator();
    }
    return MenuEntry::of(*made);
  };
  auto pre = [](Predefined kind, const char* text) { return MenuEntry::predefined_item(kind, text); };

  auto product = Menu::make({
      MenuEntry::about_item("À propos d'Ostrel", about),
      MenuEntry::separator(),
      item({"settings", "Réglages…", "CmdOrCtrl+,"}),
      item({"update", "Rechercher une mise à jour…", std::nullopt}),
      MenuEntry::separator(),
      pre(Predefined::Services, "Services"),
      MenuEntry::separator(),
      pre(Predefined::Hide, "Masquer Ostrel"),
      pre(Predefined::HideOthers, "Masquer les autres"),
      pre(Predefined::ShowAll, "Tout afficher"),
      MenuEntry::separator(),
      item({"quit", "Quitter Ostrel", "CmdOrCtrl+Q"}),
  });
  if (failed) return *failed;

  auto file = Menu::make({
      item({"web", "Ouvrir l'explorateur", "CmdOrCtrl+O"}),
      item({"mirror", "Miroir : ordinateur ↔ serveur", "CmdOrCtrl+Shift+M"}),
      item({"browser", "Ouvrir Ostrel web (navigateur)", std::nullopt}),
      item({"open", "Ouvrir le dossier Ostrel", "CmdOrCtrl+Shift+O"}),
      MenuEntry::separator(),
      item({"sync", "Synchroniser maintenant", "CmdOrCtrl+Shift+S"}),
      item({"pause", "Mettre en pause / reprendre", std::nullopt}),
      MenuEntry::separator(),
      pre(Predefined::CloseWindow, "Fermer la fenêtre"),
  });
  if (failed) return *failed;

  // Holds predefined entries and separators alone, which cannot set failed, so no check follows.
  auto edit = Menu::make({
      pre(Predefined::Undo, "Annuler"),
      pre(Predefined::Redo, "Rétablir"),
      MenuEntry::separator(),
      pre(Predefined::Cut, "Couper"),
      pre(Predefined::Copy, "Copier"),
      pre(Predefined::Paste, "Coller"),
      pre(Predefined::SelectAll, "Tout sélectionner"),
  });

  // The words settings and web come a second time here and give the ids app:settings and app:web
  // again, so the handler cannot tell which of the two places was chosen. The shortcuts stay with
  // the first entries; these pass none.
  auto window = Menu::make({
      pre(Predefined::Minimize, "Placer dans le Dock"),
      pre(Predefined::Maximize, "Agrandir"),
      pre(Predefined::Fullscreen, "Plein écran"),
      MenuEntry::separator(),
      item({"settings", "Réglages Ostrel", std::nullopt}),
      item({"web", "Explorateur", std::nullopt}),
  });
  if (failed) return *failed;

  auto help = Menu::make({item({"help", "Ostrel sur le web", std::nullopt})});
  if (failed) return *failed;

  return Menu::make({
      MenuEntry::sub("Ostrel", product),
      MenuEntry::sub("Fichier", file),
      MenuEntry::sub("Édition", edit),
      MenuEntry::sub("Fenêtre", window),
      MenuEntry::sub("Aide", help),
  });
}

}  // namespace ostrel::desktop
