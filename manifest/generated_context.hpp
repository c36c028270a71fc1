// The application's manifest as data: identity, window, security policy,
// plugin settings, command permissions and the capability of the settings window.
//
// Every value is written out in the code that builds it; nothing is read from a
// file at run time. The only inputs taken from the running program are the
// embedded default window icon and the page-asset table the caller hands in.
// The updater's endpoint and public key are build settings (CMake cache
// variables OSTREL_UPDATER_ENDPOINT and OSTREL_UPDATER_PUBKEY).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/context.hpp"

namespace ostrel::manifest {

inline constexpr std::string_view kProductName = "Ostrel";
inline constexpr std::string_view kVersion = "0.1.25";
inline constexpr std::string_view kIdentifier = "io.kestrun.ostrel.desktop";
inline constexpr std::string_view kPackageName = "ostrel-desktop";
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kMainTitle = "Réglages — Ostrel";
inline constexpr std::string_view kCsp = "default-src 'self'; style-src 'self' 'unsafe-inline'";
inline constexpr std::string_view kDeepLinkScheme = "ostrel";

// The updater's build settings.
std::string_view updater_endpoint();
std::string_view updater_pubkey();

// The 47 commands of the application's manifest, in ascending byte order.
const std::vector<std::string>& app_command_names();
// "allow-" / "deny-" followed by the command with "-" for "_".
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// The application's own permission manifest (`__app-acl__`).
PermissionManifest build_app_manifest();
// The 16 stock manifests of the shell, inserted in key order.
void build_stock_manifests(ManifestTable& table);
// The capability of the window `main` as written.
Capability main_capability();
// The 139 commands the capability grants, in ascending byte order.
const std::vector<std::string>& granted_commands();
// The resolved capability, built from the written-out list of granted commands.
ResolvedCapability build_resolved_capability();

// The default window icon from the program's embedded PNG (32 × 32); absent,
// with one warning logged, when it cannot be decoded.
std::optional<Image> load_default_window_icon();

// The Content-Security-Policy header the shell sends with the application's
// pages: the configured policy with the page scripts' source hashes added
// (to its script-src directive, or to a script-src made from default-src's
// sources when it has none, so that nothing else it allows changes). The
// policy unchanged when there is no hash or no directive to add them to;
// none without a configured policy.
std::optional<std::string> served_policy(const Context& ctx);

// A defect of the built-in data met while building the context.
class ContextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Builds the whole context and writes it into `out`; the asset table is copied.
// Throws ContextError on a defect of the built-in data (which cannot happen with
// the data as shipped).
void generated_context(Context& out, const Assets& assets);

}  // namespace ostrel::manifest
