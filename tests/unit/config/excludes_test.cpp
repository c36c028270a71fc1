// Default exclusion patterns and their labels.
#include "config/excludes.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// Pins the default exclusion list, order included, and the label given to each kind of pattern.
// The labels come from a table of patterns, where a known preset takes precedence over the general
// extension form.
TEST(DefaultExcludes, NineteenPatternsInOrderFreshEachTime) {
  const std::vector<std::string> want = {
      "node_modules", ".git", ".svn", ".hg", ".next", ".nuxt", ".venv", "venv", "__pycache__", ".gradle",
      ".idea", ".dart_tool", "Pods", "target", "*.tmp", "*.swp", "*.crdownload", "*.part", "*.textClipping"};
  auto a = default_excludes();
  EXPECT_EQ(a, want);
  // Emptying the first result must not affect the next call, so callers may change their copy
  // freely.
  a.clear();
  auto b = default_excludes();
  EXPECT_EQ(b, want);
}

TEST(ExcludeLabel, PresetsGenericExtensionsAndPersonalRules) {
  struct Case {
    std::string pattern, label;
  };
  const Case cases[] = {
      {"node_modules", "Dépendances de sites web"},
      {".git", "Historique de code des développeurs"},
      {".hg", "Historique de code des développeurs"},
      {".nuxt", "Fichiers générés de sites web"},
      {"__pycache__", "Environnements Python"},
      {"Pods", "Fichiers de compilation des développeurs"},
      {"target", "Fichiers de compilation des développeurs"},
      {"*.tmp", "Fichiers temporaires"},
      {"*.swp", "Fichiers temporaires d'éditeur"},
      {"*.part", "Téléchargements en cours"},
      {"*.textClipping", "Extraits de texte du Finder"},
      {"  .venv \t", "Environnements Python"},
      {"\u00a0*.crdownload\u2003", "Téléchargements en cours"},
      {".Git", "Règle personnelle"},
      {"NODE_MODULES", "Règle personnelle"},
      {"*.psd", "Fichiers .psd"},
      {"*.PSD", "Fichiers .PSD"},
      {" *.psd ", "Fichiers .psd"},
      {"*.", "Fichiers ."},
      {"*", "Règle personnelle"},
      {"", "Règle personnelle"},
      {"x", "Règle personnelle"},
      {"build", "Règle personnelle"},
      {"notes.txt", "Règle personnelle"},
  };
  // "*.tmp" has its own label, while "*.psd" falls back to its extension. Surrounding blanks,
  // Unicode ones included, are ignored, but letter case counts: ".Git" is a personal rule. "*."
  // still counts as an extension, an empty one.
  for (const auto& c : cases) EXPECT_EQ(exclude_label(c.pattern), c.label) << c.pattern;
}

}  // namespace
}  // namespace ostrel
