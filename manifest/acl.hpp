// Permission manifests, resolved capabilities and the access check on command calls.
//
// Every command call from a page is checked here before any handler runs: the
// call names its command, and the shell (never the page) supplies the calling
// window's label, the web-view's label and where the page came from (the
// application's own content, or the URL of a remote page). The check follows a
// fixed order: the channel-fetch command is exempt; a matching deny entry
// refuses; otherwise the command needs an allow entry whose execution context
// matches the call and one of whose label patterns matches the caller.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/pattern.hpp"
#include "manifest/url_pattern.hpp"
#include "support/error.hpp"

namespace ostrel::manifest {

// Key of the application's own manifest in the manifest table.
inline constexpr std::string_view kAppManifest = "__app-acl__";
// The shell's internal command that fetches the data of an open channel: never checked.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel__|fetch";

// "Command {name} not allowed by ACL": what a page receives for a refused call.
std::string not_allowed_message(std::string_view command);

struct Permission {
  std::optional<std::uint64_t> version;
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<std::string>> scope_allow;  // JSON texts
  std::optional<std::vector<std::string>> scope_deny;   // JSON texts
  std::optional<std::vector<std::string>> platforms;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::optional<std::string> global_scope_schema;  // JSON text
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
};

using ManifestTable = std::map<std::string, PermissionManifest>;

// Where a call comes from, as the shell knows it.
struct CallOrigin {
  bool local = true;
  std::string url;  // the page's URL when remote
  static CallOrigin local_content() { return {true, {}}; }
  static CallOrigin remote(std::string url) { return {false, std::move(url)}; }
};

struct ExecutionContext {
  bool remote = false;
  std::optional<RemotePattern> url;  // set when remote
  bool matches(const CallOrigin& origin) const;
};

struct GrantEntry {
  ExecutionContext context;
  std::vector<Pattern> windows;
  std::vector<Pattern> webviews;
  std::optional<std::uint64_t> scope;
};

struct ResolvedCapability {
  std::map<std::string, std::vector<GrantEntry>> allowed_commands;
  std::map<std::string, std::vector<GrantEntry>> denied_commands;
  std::map<std::uint64_t, std::vector<std::string>> command_scopes;
  std::map<std::string, std::vector<std::string>> global_scopes;
  bool app_command_check = true;
};

// A capability as written: which windows, which pages, which permissions.
struct Capability {
  std::string identifier;
  std::string description;
  bool local = true;                     // the application's own pages
  std::vector<std::string> remote_urls;  // URL patterns "{base}/*" of remote pages
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> permissions;  // "allow-x" (application), "core:default", "deep-link:default"...
};

// The name under which a command of manifest `manifest_key` reaches the shell:
// the application's commands under their own names, the others as
// "plugin:{facility}|{command}" (the "core:" prefix of built-in facilities dropped).
std::string shell_command_name(std::string_view manifest_key, std::string_view command);

// Resolves a capability against the manifest table and adds its grant entries
// to `into`. Unknown permissions and uncompilable patterns are errors.
Status resolve_capability(const ManifestTable& manifests, const Capability& cap, ResolvedCapability& into);

// The access-control authority: the manifests and the resolved capability, read
// under one lock per call; run-time grants may be added while the program runs.
class AccessControl {
 public:
  AccessControl() = default;
  AccessControl(ManifestTable manifests, ResolvedCapability resolved)
      : manifests_(std::move(manifests)), resolved_(std::move(resolved)) {}
  AccessControl(const AccessControl& other);
  AccessControl& operator=(const AccessControl& other);

  // The grant entries that let the call through, or none when it is refused.
  std::optional<std::vector<GrantEntry>> check(std::string_view command, std::string_view window,
                                               std::string_view webview, const CallOrigin& origin) const;

  // Adds a capability at run time (for instance the grant of the server's web window).
  Status add_capability(const Capability& cap);

  const ManifestTable& manifests() const { return manifests_; }
  ResolvedCapability resolved() const;

 private:
  ManifestTable manifests_;  // never changes after construction
  mutable std::mutex mu_;
  ResolvedCapability resolved_;
};

}  // namespace ostrel::manifest
