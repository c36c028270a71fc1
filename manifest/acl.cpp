/*
 * Turns capabilities into grant entries and checks command calls against them. resolve_capability
 * expands a capability's permission ids through Resolver, then files one GrantEntry per context,
 * permission and command under the name built by shell_command_name. AccessControl keeps the
 * resulting maps behind a mutex: add_capability appends to them and check looks the called command
 * up by that same name, so both sides must agree on its exact spelling.
 */
#include "manifest/acl.hpp"

#include <set>

namespace ostrel::manifest {

std::string not_allowed_message(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

// A local context matches only local calls, and a remote one only remote calls whose URL fits its
// pattern. A remote context without a pattern matches nothing.
bool ExecutionContext::matches(const CallOrigin& origin) const {
  if (!remote) return origin.local;
  if (origin.local || !url) return false;
  return url->matches(origin.url);
}

// Examples: ("core:window", "title") gives "plugin:window|title", ("deep-link", "get_current")
// gives "plugin:deep-link|get_current", and "login" of the application stays "login". check tells
// application commands from the others by the absence of '|'.
std::string shell_command_name(std::string_view manifest_key, std::string_view command) {
  if (manifest_key == kAppManifest) return std::string(command);
  std::string_view facility = manifest_key;
  if (facility.substr(0, 5) == "core:") facility.remove_prefix(5);
  return "plugin:" + std::string(facility) + "|" + std::string(command);
}

namespace {

// One walk over the permission graph of one capability. `seen` is shared by all its ids, so a
// permission reached by two routes is collected once.
struct Resolver {
  const ManifestTable& manifests;
  std::set<std::string> seen;

  // Splits "core:app:default" into ("core:app", "default"); a bare id belongs to `current`.
  static std::pair<std::string, std::string> split(std::string_view id, std::string_view current) {
    const std::size_t c = id.rfind(':');
    if (c == std::string_view::npos) return {std::string(current), std::string(id)};
    return {std::string(id.substr(0, c)), std::string(id.substr(c + 1))};
  }

  Status collect(std::string_view id, std::string_view current,
                 std::vector<std::pair<std::string, const Permission*>>& out) {
    auto [key, name] = split(id, current);
    const std::string full = key + ":" + name;
    // Marked before the lookup, so sets that include each other end here instead of recursing
    // forever. A repeated id counts as success.
    if (!seen.insert(full).second) return {};
    auto m = manifests.find(key);
    if (m == manifests.end()) return Error("unknown permission manifest " + key + " for " + std::string(id));
    const PermissionManifest& man = m->second;
    // A manifest without a default set falls through, and "default" is then looked up like any
    // other name.
    if (name == "default" && man.default_set) {
      for (const auto& p : man.default_set->permissions) {
        // Bare ids inside a set belong to the manifest that holds the set, hence `key` and not
        // `current`.
        if (Status s = collect(p, key, out); !s) return s;
      }
      return {};
    }
    if (auto s = man.permission_sets.find(name); s != man.permission_sets.end()) {
      for (const auto& p : s->second.permissions) {
        if (Status st = collect(p, key, out); !st) return st;
      }
      return {};
    }
    if (auto p = man.permissions.find(name); p != man.permissions.end()) {
      // The pointer refers into the manifest table, which must stay unchanged while `out` is in
      // use.
      out.emplace_back(key, &p->second);
      return {};
    }
    return Error("unknown permission " + std::string(id));
  }
};

}  // namespace

// Everything that can return an error runs before the first write to `into`, so a refused
// capability leaves it untouched. With `local` false and no remote URLs there is no context, and
// the call succeeds without adding an entry.
Status resolve_capability(const ManifestTable& manifests, const Capability& cap, ResolvedCapability& into) {
  std::vector<ExecutionContext> contexts;
  if (cap.local) contexts.push_back(ExecutionContext{});
  for (const auto& u : cap.remote_urls) {
    auto pattern = RemotePattern::parse(u);
    if (!pattern) return std::move(pattern).error();
    contexts.push_back(ExecutionContext{true, std::move(pattern.value())});
  }
  std::vector<Pattern> windows, webviews;
  for (const auto& [labels, out] : {std::pair{&cap.windows, &windows}, std::pair{&cap.webviews, &webviews}}) {
    for (const auto& text : *labels) {
      Pattern p;
      PatternError e;
      if (!Pattern::compile(text, p, e)) return Error(e.to_string());
      out->push_back(std::move(p));
    }
  }
  Resolver r{manifests, {}};
  std::vector<std::pair<std::string, const Permission*>> perms;
  for (const auto& id : cap.permissions) {
    // A bare identifier names a permission of the application's own manifest.
    if (Status s = r.collect(id, kAppManifest, perms); !s) return s;
  }
  // Example: a local context plus one remote URL, with one permission allowing two commands, gives
  // four entries, two under each command name.
  for (const auto& ctx : contexts) {
    for (const auto& [key, perm] : perms) {
      for (const auto& c : perm->commands_allow) {
        into.allowed_commands[shell_command_name(key, c)].push_back(GrantEntry{ctx, windows, webviews, std::nullopt});
      }
      for (const auto& c : perm->commands_deny) {
        into.denied_commands[shell_command_name(key, c)].push_back(GrantEntry{ctx, windows, webviews, std::nullopt});
      }
    }
  }
  return {};
}

// A mutex cannot be copied, so the new object starts with its own. The grants are read through
// resolved(), which takes the other object's lock.
AccessControl::AccessControl(const AccessControl& other) : manifests_(other.manifests_), resolved_(other.resolved()) {}

// The other object's grants are copied before this lock is taken. The two locks are never held
// together, so two objects assigned to each other at once cannot deadlock.
AccessControl& AccessControl::operator=(const AccessControl& other) {
  if (this != &other) {
    ResolvedCapability copy = other.resolved();
    std::lock_guard lock(mu_);
    manifests_ = other.manifests_;
    resolved_ = std::move(copy);
  }
  return *this;
}

ResolvedCapability AccessControl::resolved() const {
  std::lock_guard lock(mu_);
  return resolved_;
}

// No value means refused. An empty vector means let through without needing a grant, so callers
// must test for a value and not for emptiness.
std::optional<std::vector<GrantEntry>> AccessControl::check(std::string_view command, std::string_view window,
                                                            std::string_view webview,
                                                            const CallOrigin& origin) const {
  // 1. The channel fetch is exempt.
  if (command == kChannelFetchCommand) return std::vector<GrantEntry>{};
  // Held until the return, because add_capability may grow the vectors being walked here.
  std::lock_guard lock(mu_);
  // 2. Application commands are checked like the shell's while the flag is set.
  const bool is_app_command = command.find('|') == std::string_view::npos;
  if (is_app_command && !resolved_.app_command_check) return std::vector<GrantEntry>{};
  const std::string key(command);
  // 3. Denied commands: the execution context alone decides.
  if (auto d = resolved_.denied_commands.find(key); d != resolved_.denied_commands.end()) {
    for (const auto& e : d->second) {
      if (e.context.matches(origin)) return std::nullopt;
    }
  }
  // 4. Allowed commands, by exact name.
  auto a = resolved_.allowed_commands.find(key);
  if (a == resolved_.allowed_commands.end()) return std::nullopt;
  // 5. Entries whose context and one of whose label patterns match.
  std::vector<GrantEntry> selected;
  // A match on either label list is enough. An entry with no patterns at all never matches. The
  // selected entries are copies and stay valid after the lock is released.
  for (const auto& e : a->second) {
    if (!e.context.matches(origin)) continue;
    bool label_ok = false;
    for (const auto& p : e.webviews) label_ok = label_ok || p.matches(webview);
    for (const auto& p : e.windows) label_ok = label_ok || p.matches(window);
    if (label_ok) selected.push_back(e);
  }
  // 6. Nothing selected: refused.
  if (selected.empty()) return std::nullopt;
  return selected;
}

// Resolves into a local object first, so an error leaves the current grants as they were and the
// lock covers only the merge. Entries are appended to those already under a name, so adding the
// same capability twice stores its entries twice.
Status AccessControl::add_capability(const Capability& cap) {
  ResolvedCapability extra;
  if (Status s = resolve_capability(manifests_, cap, extra); !s) return s;
  std::lock_guard lock(mu_);
  for (auto& [name, entries] : extra.allowed_commands) {
    auto& list = resolved_.allowed_commands[name];
    list.insert(list.end(), entries.begin(), entries.end());
  }
  for (auto& [name, entries] : extra.denied_commands) {
    auto& list = resolved_.denied_commands[name];
    list.insert(list.end(), entries.begin(), entries.end());
  }
  return {};
}

}  // namespace ostrel::manifest
