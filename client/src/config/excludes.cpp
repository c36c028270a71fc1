/*
 * One fixed table of patterns and French labels answers both questions: default_excludes copies
 * its pattern column, and exclude_label scans it for an exact match before falling back on the
 * shape of the pattern.
 */
#include "config/excludes.hpp"

#include "text/unicode.hpp"

namespace ostrel {

namespace {

struct Preset {
  std::string_view pattern;
  std::string_view label;
};

constexpr std::string_view kDevHistory = "Historique de code des développeurs";
constexpr std::string_view kWebBuild = "Fichiers générés de sites web";
constexpr std::string_view kPython = "Environnements Python";
constexpr std::string_view kDevBuild = "Fichiers de compilation des développeurs";
constexpr std::string_view kDownloads = "Téléchargements en cours";

// Row order is the order default_excludes returns. The views point at string literals, so they
// stay valid for the whole run.
constexpr Preset kPresets[] = {
    {"node_modules", "Dépendances de sites web"},
    {".git", kDevHistory},
    {".svn", kDevHistory},
    {".hg", kDevHistory},
    {".next", kWebBuild},
    {".nuxt", kWebBuild},
    {".venv", kPython},
    {"venv", kPython},
    {"__pycache__", kPython},
    {".gradle", kDevBuild},
    {".idea", kDevBuild},
    {".dart_tool", kDevBuild},
    {"Pods", kDevBuild},
    {"target", kDevBuild},
    {"*.tmp", "Fichiers temporaires"},
    {"*.swp", "Fichiers temporaires d'éditeur"},
    {"*.crdownload", kDownloads},
    {"*.part", kDownloads},
    {"*.textClipping", "Extraits de texte du Finder"},
};

}  // namespace

std::vector<std::string> default_excludes() {
  std::vector<std::string> out;
  out.reserve(std::size(kPresets));
  for (const auto& p : kPresets) out.emplace_back(p.pattern);
  return out;
}

std::string exclude_label(std::string_view pattern) {
  std::string_view p = trim_white_space(pattern);
  for (const auto& preset : kPresets) {
    if (preset.pattern == p) return std::string(preset.label);
  }
  // Reached only when the table has no match, so "*.tmp" keeps its own label while "*.psd" drops
  // the star and gives "Fichiers .psd".
  if (p.size() >= 2 && p.substr(0, 2) == "*.") return "Fichiers " + std::string(p.substr(1));
  return "Règle personnelle";
}

}  // namespace ostrel
