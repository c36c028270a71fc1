// The application context: everything the shell must know before it starts.
//
// Built once at start-up by `generated_context` (generated_context.hpp) and
// handed to the shell's application builder, which only reads it afterwards.
// Plugin settings are JSON texts; nothing here needs a JSON library to read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "manifest/acl.hpp"
#include "platform/embedded.hpp"
#include "platform/image.hpp"

namespace ostrel::manifest {

struct WindowConfig {
  std::string label;
  std::string url;  // an application page, served from the page assets
  std::string title;
  double width = 800;
  double height = 600;
  bool center = false;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  bool decorations = true;
  bool create = true;  // created when the event loop is ready
};

struct SecurityConfig {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
};

struct BuildConfig {
  std::string frontend_dist;
  std::optional<std::string> dev_url;
};

struct BundleConfig {
  bool active = false;
  std::vector<std::string> icons;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_binary_name;
  std::optional<std::string> schema;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  bool with_global_api = false;
  bool macos_private_api = false;
  bool enable_gtk_app_id = false;
  BuildConfig build;
  BundleConfig bundle;
  std::map<std::string, std::string> plugins;  // plugin name -> JSON text of its settings
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // empty: none
  std::string build;  // empty: none
  std::string to_string() const;
};

// Parses "MAJOR.MINOR.PATCH[-pre][+build]"; numbers without leading zeros.
Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the package name
};

using Image = ostrel::Image;

// One embedded page asset, looked up by its path ("/index.html").
struct Asset {
  std::string path;
  const unsigned char* data = nullptr;  // lives as long as the program
  std::size_t size = 0;
  std::string mime;
};

// The page assets and the source hashes their content security policy may use.
struct Assets {
  std::vector<Asset> files;
  std::vector<std::string> csp_hashes;  // "sha256-..."

  const Asset* find(std::string_view path) const;
  // Builds a table from embedded files, each served under "/" + its name.
  static Assets from_embedded(const EmbeddedFile* files, std::size_t count);
};

// The MIME type served for a file name, by its extension.
std::string mime_for(std::string_view name);

struct Context {
  AppConfig config;
  PackageInfo package_info;
  std::optional<std::vector<std::uint8_t>> app_icon;
  std::optional<Image> default_window_icon;
  std::optional<Image> tray_icon;
  AccessControl acl;
  Assets assets;
  std::vector<std::string> global_scripts;  // in order of injection
};

}  // namespace ostrel::manifest
