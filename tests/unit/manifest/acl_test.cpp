// The resolved capability and the access check on every command call.
#include <gtest/gtest.h>

#include <set>

#include "manifest/generated_context.hpp"

using namespace ostrel::manifest;

namespace {

// The function-local static is built once, on first use, and handed out as a const reference that
// the tests share. A test that adds a capability must copy `acl` out of it first, so its extra
// grants stay local to that test.
const Context& ctx() {
  static const Context c = [] {
    Context out;
    // Empty assets are enough here, since the access tables are filled without any page files.
    generated_context(out, Assets{});
    return out;
  }();
  return c;
}

// An empty optional from `check()` means refusal, which this helper turns into a bool. The same
// label fills both label arguments. A caller that leaves out `origin` asks as local content, so
// tests of remote pages must pass one.
bool granted(const AccessControl& acl, const std::string& cmd, const std::string& window,
             const CallOrigin& origin = CallOrigin::local_content()) {
  return acl.check(cmd, window, window, origin).has_value();
}

// Every command name that any manifest of the table knows.
std::set<std::string> all_known_commands() {
  std::set<std::string> out;
  for (const auto& [key, m] : ctx().acl.manifests()) {
    for (const auto& [_, p] : m.permissions) {
      // A permission holds the command name alone, so the manifest key is needed to build the full
      // name that a page would send. The set drops names that several permissions share.
      for (const auto& c : p.commands_allow) out.insert(shell_command_name(key, c));
    }
  }
  return out;
}

}  // namespace

// The granted list must stay sorted: the test of the written form compares it element by element
// with the keys of the resolved map, in iteration order.
TEST(Capability, OneHundredThirtyNineGrants) {
  const auto& names = granted_commands();
  ASSERT_EQ(names.size(), 139u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  int app = 0, shell = 0;
  // A `|` marks a shell command such as `plugin:window|title`; a name without one, such as
  // `add_folder`, belongs to the app. The conditional picks the counter to raise, and 46 + 93
  // gives the 139 above.
  for (const auto& n : names) (n.find('|') == std::string::npos ? app : shell)++;
  EXPECT_EQ(app, 46);
  EXPECT_EQ(shell, 93);
  // `set_folder` has permissions in the app manifest but is not granted, which is why 46 of the 47
  // app commands appear.
  EXPECT_EQ(std::count(names.begin(), names.end(), "set_folder"), 0);

  ResolvedCapability cap = ctx().acl.resolved();
  ASSERT_EQ(cap.allowed_commands.size(), 139u);
  EXPECT_TRUE(cap.denied_commands.empty());
  EXPECT_TRUE(cap.command_scopes.empty());
  EXPECT_TRUE(cap.global_scopes.empty());
  EXPECT_TRUE(cap.app_command_check);
  for (const auto& [name, entries] : cap.allowed_commands) {
    // One entry per command means that no command is granted twice. The assertion also stops the
    // test before `entries[0]` is read from an empty list.
    ASSERT_EQ(entries.size(), 1u) << name;
    const GrantEntry& e = entries[0];
    EXPECT_FALSE(e.context.remote);
    ASSERT_EQ(e.windows.size(), 1u);
    EXPECT_EQ(e.windows[0].text(), "main");
    EXPECT_TRUE(e.webviews.empty());
    EXPECT_FALSE(e.scope.has_value());
  }
}

TEST(Capability, WrittenFormResolvesToTheSameTable) {
  // The capability as written (default sets and allow permissions), resolved
  // against the manifest table, grants exactly the written-out list.
  ResolvedCapability resolved;
  ASSERT_TRUE(resolve_capability(ctx().acl.manifests(), main_capability(), resolved).ok());
  std::vector<std::string> names;
  for (const auto& [n, _] : resolved.allowed_commands) names.push_back(n);
  EXPECT_EQ(names, granted_commands());
  EXPECT_TRUE(resolved.denied_commands.empty());
}

// Both lists are sorted and filtering keeps their order, so plain vector equality is enough.
// Adding an app command without granting it makes this test fail until the exception below or the
// capability changes.
TEST(Capability, GrantedAppCommandsAreTheDispatchersFortySix) {
  std::vector<std::string> app;
  for (const auto& n : granted_commands()) {
    if (n.find('|') == std::string::npos) app.push_back(n);
  }
  std::vector<std::string> expected;
  for (const auto& c : app_command_names()) {
    if (c != "set_folder") expected.push_back(c);
  }
  EXPECT_EQ(app, expected);
}

// The first loop checks both directions for commands found in the manifests: granted ones pass and
// the others are refused. The second loop covers a granted name that no manifest allow list holds,
// which the first would miss.
TEST(AccessCheck, MainWithLocalContentGetsExactlyTheGrantedCommands) {
  const auto& acl = ctx().acl;
  const std::set<std::string> grants(granted_commands().begin(), granted_commands().end());
  for (const auto& cmd : all_known_commands()) {
    EXPECT_EQ(granted(acl, cmd, "main"), grants.count(cmd) == 1) << cmd;
  }
  for (const auto& cmd : grants) EXPECT_TRUE(granted(acl, cmd, "main")) << cmd;
}

// Labels are compared exactly, so a capital letter or a trailing blank makes another window. The
// last check uses the right label but a remote origin: the grants are for local content, so the
// label alone is not enough.
TEST(AccessCheck, OtherWindowsAndRemotePagesGetNothing) {
  const auto& acl = ctx().acl;
  for (const auto& cmd : granted_commands()) {
    EXPECT_FALSE(granted(acl, cmd, "Main")) << cmd;
    EXPECT_FALSE(granted(acl, cmd, "web")) << cmd;
    EXPECT_FALSE(granted(acl, cmd, "main ")) << cmd;
    EXPECT_FALSE(granted(acl, cmd, "main", CallOrigin::remote("https://srv.example/files/"))) << cmd;
  }
}

// Command names are compared exactly too: a capital, a trailing blank or a lost underscore is
// refused like an unknown name. Known commands without a grant, such as `plugin:window|show`, get
// the same refusal.
TEST(AccessCheck, RefusalsAndTheirText) {
  const auto& acl = ctx().acl;
  struct Case { const char* cmd; bool ok; } cases[] = {
      {"add_folder", true},
      {"set_folder", false},
      {"does_not_exist", false},
      {"Add_folder", false},
      {"add_folder ", false},
      {"addfolder", false},
      {"plugin:window|title", true},
      {"plugin:window|set_title", false},
      {"plugin:window|show", false},
      {"plugin:app|app_hide", false},
      {"plugin:app|exit", false},
      {"plugin:dialog|open", false},
      {"plugin:autostart|enable", false},
      {"plugin:notification|notify", false},
      {"plugin:opener|open_url", false},
      {"plugin:updater|check", false},
      {"plugin:deep-link|get_current", true},
      {"plugin:event|listen", true},
  };
  for (const auto& c : cases) EXPECT_EQ(granted(acl, c.cmd, "main"), c.ok) << c.cmd;
  EXPECT_EQ(not_allowed_message("set_folder"), "Command set_folder not allowed by ACL");
}

// Neither the label `anything` nor the remote address matches a grant, so this call can pass only
// because the command is exempt from the grants.
TEST(AccessCheck, ChannelFetchIsExempt) {
  const auto& acl = ctx().acl;
  EXPECT_TRUE(granted(acl, std::string(kChannelFetchCommand), "anything", CallOrigin::remote("https://x/")));
}

// The deny entry is added after the allow entry for the same window and still wins, so the outcome
// does not rest on finding a grant. `add_exclude` shows that the denial covers its own command and
// not the whole window.
TEST(AccessCheck, DenyEntriesWinOverAllowEntries) {
  AccessControl acl = ctx().acl;
  Capability deny;
  deny.windows = {"main"};
  deny.permissions = {"deny-add-folder"};
  ASSERT_TRUE(acl.add_capability(deny).ok());
  EXPECT_FALSE(granted(acl, "add_folder", "main"));
  EXPECT_TRUE(granted(acl, "add_exclude", "main"));
  // The original authority is untouched.
  EXPECT_TRUE(granted(ctx().acl, "add_folder", "main"));
}

TEST(AccessCheck, UnknownPermissionsAreRefusedWhenAdding) {
  AccessControl acl = ctx().acl;
  Capability cap;
  cap.windows = {"web"};
  cap.permissions = {"allow-not-a-command"};
  EXPECT_FALSE(acl.add_capability(cap).ok());
  // The permission is now a known one, so this second refusal must come from the window pattern:
  // `we[b` opens a range that never closes.
  cap.permissions = {"allow-sync-now"};
  cap.windows = {"we[b"};
  EXPECT_FALSE(acl.add_capability(cap).ok());
}

namespace {

// The run-time grant of the server's web window.
Capability web_grant(const std::string& server) {
  Capability cap;
  cap.identifier = "web-remote-" + server;
  // With `local` off, the app's own pages get nothing from this grant, even when they are shown in
  // `web`.
  cap.local = false;
  // The slash before the star ends the last path segment. For a server at `/base` the pattern
  // covers `/base/x` but not `/basement/x`.
  cap.remote_urls = {server + "/*"};
  cap.windows = {"web"};
  cap.permissions = {"allow-mirror-list", "allow-set-synced", "allow-sync-folders", "allow-reveal-local",
                      "allow-sync-now",    "allow-remove-exclude", "allow-show-ignored", "allow-set-theme"};
  return cap;
}

}  // namespace

// A call needs both the label `web` and a page below the server's address. The loop drops one
// condition at a time and expects a refusal each time.
TEST(RemoteGrant, EightCommandsForTheServersPagesOnly) {
  AccessControl acl = ctx().acl;
  ASSERT_TRUE(acl.add_capability(web_grant("https://srv.example:8443/base")).ok());
  // The query string does not disturb the match; the path `/base/files/` is what has to lie below
  // `/base/`.
  const auto page = CallOrigin::remote("https://srv.example:8443/base/files/?view=mirror");
  for (const char* cmd : {"mirror_list", "set_synced", "sync_folders", "reveal_local", "sync_now",
                          "remove_exclude", "show_ignored", "set_theme"}) {
    EXPECT_TRUE(granted(acl, cmd, "web", page)) << cmd;
    EXPECT_FALSE(granted(acl, cmd, "web")) << cmd;           // local content in `web`
    EXPECT_FALSE(granted(acl, cmd, "main", page)) << cmd;    // another window
  }
  // `get_view` and `plugin:event|listen` are granted to `main`, and that does not carry over to
  // `web`. Without the second one the remote page cannot subscribe to events.
  for (const char* cmd : {"get_view", "login", "add_folder", "set_folder", "plugin:event|listen"}) {
    EXPECT_FALSE(granted(acl, cmd, "web", page)) << cmd;
  }
  // `main` keeps its own grants.
  EXPECT_TRUE(granted(acl, "get_view", "main"));
}

// Addresses are compared as parsed URLs, not as text. Host case, the default port 443, a final dot
// in the host and a user part make no difference. Dot segments are resolved before the path is
// compared, so `/base/../other/x` counts as `/other/x`, and `%2e%2e` acts as `..`. The bare
// `/base` fails because the pattern asks for the slash after it.
TEST(RemoteGrant, MatchesSchemeHostPortAndPathPrefix) {
  AccessControl acl = ctx().acl;
  ASSERT_TRUE(acl.add_capability(web_grant("https://srv.example/base")).ok());
  struct Case { const char* url; bool ok; } cases[] = {
      {"https://srv.example/base/", true},
      {"https://srv.example/base/files/a?b#c", true},
      {"https://SRV.example:443/base/x", true},
      {"https://srv.example./base/x", true},
      {"https://user:pw@srv.example/base/x", true},
      {"http://srv.example/base/x", false},
      {"https://srv.example:444/base/x", false},
      {"https://srv.example.evil.test/base/x", false},
      {"https://evil.test/https://srv.example/base/x", false},
      {"https://srv.example@evil.test/base/x", false},
      {"https://srv.example/basement/x", false},
      {"https://srv.example/base", false},
      {"https://srv.example/other/x", false},
      {"https://srv.example/base/../other/x", false},
      {"https://srv.example/base/%2e%2e/other", false},
      {"not a url", false},
  };
  // Text that is no URL at all still makes an origin, one that simply matches no grant.
  for (const auto& c : cases) EXPECT_EQ(granted(acl, "sync_now", "web", CallOrigin::remote(c.url)), c.ok) << c.url;
}

TEST(RemoteGrant, ServerWithoutPath) {
  AccessControl acl = ctx().acl;
  ASSERT_TRUE(acl.add_capability(web_grant("http://127.0.0.1:8080")).ok());
  EXPECT_TRUE(granted(acl, "sync_now", "web", CallOrigin::remote("http://127.0.0.1:8080/files/")));
  EXPECT_TRUE(granted(acl, "sync_now", "web", CallOrigin::remote("http://127.0.0.1:8080")));
  EXPECT_FALSE(granted(acl, "sync_now", "web", CallOrigin::remote("http://127.0.0.1:8081/files/")));
  EXPECT_FALSE(granted(acl, "sync_now", "web", CallOrigin::remote("http://127.0.0.10:8080/files/")));
}

// A pattern needs an explicit path with a wildcard and an `http` or `https` scheme. An IPv6 host
// is written in brackets, which keeps its colons apart from the port.
TEST(RemotePatternParse, Errors) {
  EXPECT_FALSE(RemotePattern::parse("https://srv.example").ok());
  EXPECT_FALSE(RemotePattern::parse("ftp://srv.example/*").ok());
  EXPECT_FALSE(RemotePattern::parse("srv.example/*").ok());
  EXPECT_TRUE(RemotePattern::parse("https://[::1]:8443/*").ok());
}
