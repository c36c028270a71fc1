// The application menu's tree: titles, kinds, ids, texts and shortcuts.
#include "host_fixture.hpp"

#include "src/desktop/app_menu.hpp"

namespace desktop_test {
namespace {

using namespace host_test;
using shell::MenuEntry;
using shell::Predefined;

// One line per entry: "item app:x|text|shortcut", "pre N|text", "sep", "sub title".
std::vector<std::string> describe(const shell::Menu& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu.entries) {
    switch (e.kind) {
      // Only `ctrl`, `shift` and `key` of the shortcut are read, in that fixed order, so Ctrl with
      // Shift and M always reads "Ctrl+Shift+M".
      case MenuEntry::Kind::Item: {
        std::string acc;
        // An item without a shortcut leaves `acc` empty and its line ends in a bare "|", as in
        // "item app:help|Ostrel sur le web|".
        if (const auto& a = e.item->accelerator()) {
          acc = std::string(a->ctrl ? "Ctrl+" : "") + (a->shift ? "Shift+" : "") + a->key;
        }
        // The "|off" suffix appears only on disabled items, so an expected line without it also
        // asserts that the item is enabled.
        out.push_back("item " + e.item->id() + "|" + e.item->text() + "|" + acc + (e.item->enabled() ? "" : "|off"));
        break;
      }
      case MenuEntry::Kind::Predefined:
        if (e.predefined == Predefined::Separator) {
          out.push_back("sep");
        } else {
          // The enum's number is part of the line, so an entry with the right text but the wrong
          // predefined action still fails the comparison.
          out.push_back("pre " + std::to_string(static_cast<int>(e.predefined)) + "|" + e.text);
        }
        break;
      case MenuEntry::Kind::Submenu:
        // Only the title is written and the submenu's own entries are not descended into; the test
        // below calls `describe` again on each submenu.
        out.push_back("sub " + e.text);
        break;
    }
  }
  return out;
}

// Builds the expected side of a predefined entry in the same format as `describe`; the two must
// change together. Going through the enum keeps its numeric values out of the tables.
std::string pre(Predefined p, const std::string& text) { return "pre " + std::to_string(static_cast<int>(p)) + "|" + text; }

TEST(AppMenu, FiveSubmenusWithTheirEntries) {
  HostFixture fx;
  auto built = build_app_menu(fx.desktop);
  ASSERT_TRUE(built.ok());
  const auto& menu = **built;
  EXPECT_EQ(describe(menu), (std::vector<std::string>{"sub Ostrel", "sub Fichier", "sub Édition", "sub Fenêtre", "sub Aide"}));

  const std::vector<std::vector<std::string>> expected = {
      {pre(Predefined::About, "À propos d'Ostrel"), "sep", "item app:settings|Réglages…|Ctrl+,",
       "item app:update|Rechercher une mise à jour…|", "sep", pre(Predefined::Services, "Services"), "sep",
       pre(Predefined::Hide, "Masquer Ostrel"), pre(Predefined::HideOthers, "Masquer les autres"),
       pre(Predefined::ShowAll, "Tout afficher"), "sep", "item app:quit|Quitter Ostrel|Ctrl+Q"},
      {"item app:web|Ouvrir l'explorateur|Ctrl+O", "item app:mirror|Miroir : ordinateur ↔ serveur|Ctrl+Shift+M",
       "item app:browser|Ouvrir Ostrel web (navigateur)|", "item app:open|Ouvrir le dossier Ostrel|Ctrl+Shift+O",
       "sep", "item app:sync|Synchroniser maintenant|Ctrl+Shift+S", "item app:pause|Mettre en pause / reprendre|",
       "sep", pre(Predefined::CloseWindow, "Fermer la fenêtre")},
      {pre(Predefined::Undo, "Annuler"), pre(Predefined::Redo, "Rétablir"), "sep", pre(Predefined::Cut, "Couper"),
       pre(Predefined::Copy, "Copier"), pre(Predefined::Paste, "Coller"), pre(Predefined::SelectAll, "Tout sélectionner")},
      {pre(Predefined::Minimize, "Placer dans le Dock"), pre(Predefined::Maximize, "Agrandir"),
       pre(Predefined::Fullscreen, "Plein écran"), "sep", "item app:settings|Réglages Ostrel|",
       "item app:web|Explorateur|"},
      {"item app:help|Ostrel sur le web|"},
  };
  // Row i is compared with submenu i, so the rows must keep the order of the titles checked above.
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(describe(*menu.entries[i].submenu), expected[i]) << menu.entries[i].text;

  // `describe` leaves the about data out, so it is checked here on the entry itself, the first one
  // of the first submenu.
  const auto& about = menu.entries[0].submenu->entries[0].about;
  EXPECT_EQ(about.name, "Ostrel");
  EXPECT_EQ(about.version, "0.1.25");
  EXPECT_EQ(about.comments, "Kestrun");
}

TEST(AppMenu, ItemIdsCarryThePrefixAndBadShortcutsAreDropped) {
  HostFixture fx;
  // The shortcut text cannot be parsed, yet the item must still be created, enabled and merely
  // without an accelerator.
  auto item = app_menu_item(fx.desktop, "sync", "Synchroniser maintenant", "CmdOrCtrl+Pas+Une+Touche");
  ASSERT_TRUE(item.ok());
  EXPECT_EQ((*item)->id(), "app:sync");
  EXPECT_TRUE((*item)->enabled());
  EXPECT_FALSE((*item)->accelerator());
}

}  // namespace
}  // namespace desktop_test
