// Every constant of the application context.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "manifest/generated_context.hpp"

using namespace ostrel::manifest;
using json = nlohmann::ordered_json;

namespace {

// Each test gets a Context of its own, filled in place by `generated_context()`, so a change made
// by one test cannot reach another. The assets are empty; the test of copied assets passes its
// own.
Context build() {
  Context ctx;
  generated_context(ctx, Assets{});
  return ctx;
}

// Each character adds six bits to `val`, and `bits` counts how far these reach past a full byte,
// starting at -8. For `TWFu`: after `T` (19) bits is -2, so nothing comes out; after `W` (22) val
// is 1238 and bits is 4, and 1238 >> 4 = 77 gives `M`. The next two characters give `a` and `n`.
std::string base64_decode(const std::string& text) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : text) {
    // Padding ends the input, and leftover bits that do not fill a byte are dropped.
    if (c == '=') break;
    const auto pos = chars.find(c);
    // One character outside the alphabet, a line break included, empties the whole result. Callers
    // must cut line breaks off before decoding.
    if (pos == std::string::npos) return {};
    val = (val << 6) + int(pos);
    bits += 6;
    if (bits >= 0) {
      out += char((val >> bits) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

}  // namespace

// The version is held twice, as text in the config and as parsed numbers in the package data, and
// the two must agree. The empty `pre` and `build` parts match a version text with no suffix.
TEST(GeneratedContext, IdentityAndPackage) {
  Context ctx = build();
  EXPECT_EQ(ctx.config.product_name, "Ostrel");
  EXPECT_EQ(ctx.config.version, "0.1.25");
  EXPECT_EQ(ctx.config.identifier, "io.kestrun.ostrel.desktop");
  EXPECT_FALSE(ctx.config.main_binary_name.has_value());
  EXPECT_FALSE(ctx.config.schema.has_value());
  EXPECT_TRUE(ctx.config.with_global_api);
  EXPECT_FALSE(ctx.config.macos_private_api);
  EXPECT_FALSE(ctx.config.enable_gtk_app_id);

  EXPECT_EQ(ctx.package_info.name, "Ostrel");
  EXPECT_EQ(ctx.package_info.version.major, 0u);
  EXPECT_EQ(ctx.package_info.version.minor, 1u);
  EXPECT_EQ(ctx.package_info.version.patch, 25u);
  EXPECT_TRUE(ctx.package_info.version.pre.empty());
  EXPECT_TRUE(ctx.package_info.version.build.empty());
  EXPECT_EQ(ctx.package_info.authors, "");
  EXPECT_EQ(ctx.package_info.description, "");
  EXPECT_EQ(ctx.package_info.crate_name, "ostrel-desktop");

  EXPECT_FALSE(ctx.app_icon.has_value());
  EXPECT_FALSE(ctx.tray_icon.has_value());
}

// The window is created at start but not shown: `create` is true while `visible` is false, so
// something has to show it later. The title is compared as UTF-8 bytes.
TEST(GeneratedContext, TheOneWindow) {
  Context ctx = build();
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const WindowConfig& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Réglages — Ostrel");
  EXPECT_EQ(w.width, 560.0);
  EXPECT_EQ(w.height, 860.0);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.create);
  EXPECT_TRUE(w.focus);
  EXPECT_TRUE(w.decorations);
}

// The policy is stored exactly as configured, with no digests or nonces in it. Digests of page
// scripts are added when `served_policy()` builds the text to serve, so one appearing here would
// mean the two stages had been mixed.
TEST(GeneratedContext, Security) {
  Context ctx = build();
  ASSERT_TRUE(ctx.config.security.csp.has_value());
  const std::string& csp = *ctx.config.security.csp;
  EXPECT_EQ(csp, "default-src 'self'; style-src 'self' 'unsafe-inline'");
  EXPECT_EQ(csp.size(), 52u);
  EXPECT_EQ(csp.find("sha256-"), std::string::npos);
  EXPECT_EQ(csp.find("nonce"), std::string::npos);
  EXPECT_FALSE(ctx.config.security.dev_csp.has_value());
  EXPECT_FALSE(ctx.config.security.freeze_prototype);
  EXPECT_FALSE(ctx.config.security.dangerous_disable_asset_csp_modification);
  EXPECT_FALSE(ctx.config.security.asset_protocol_enabled);
  EXPECT_TRUE(ctx.config.security.asset_protocol_scope.empty());
}

// Vector equality makes the order of the icon paths part of the check, not just their presence.
TEST(GeneratedContext, BuildAndBundle) {
  Context ctx = build();
  EXPECT_EQ(ctx.config.build.frontend_dist, "../ui");
  EXPECT_FALSE(ctx.config.build.dev_url.has_value());
  EXPECT_EQ(ctx.config.bundle.icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                      "icons/icon.icns", "icons/icon.ico"}));
}

// Plugin settings are kept as JSON text under the plugin's name. The `deep-link` entry is compared
// as text, so even a change of spacing fails, while the longer `updater` entry is parsed first.
TEST(GeneratedContext, PluginSettings) {
  Context ctx = build();
  std::vector<std::string> keys;
  for (const auto& [k, _] : ctx.config.plugins) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"deep-link", "updater"}));
  EXPECT_EQ(ctx.config.plugins.at("deep-link"), R"({"desktop":{"schemes":["ostrel"]}})");

  // `ordered_json` keeps keys in the order in which they were written, so the comparison below
  // checks the order in the text and not a sorted one.
  json updater = json::parse(ctx.config.plugins.at("updater"));
  std::vector<std::string> ukeys;
  for (auto it = updater.begin(); it != updater.end(); ++it) ukeys.push_back(it.key());
  EXPECT_EQ(ukeys, (std::vector<std::string>{"endpoints", "pubkey"}));
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const std::string endpoint = updater["endpoints"][0];
  // `rfind` with start position 0 can match only at the front, which makes it a prefix test. The
  // next line takes the last 20 characters, the length of `/updates/latest.json`.
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_EQ(endpoint.substr(endpoint.size() - 20), "/updates/latest.json");
  EXPECT_EQ(endpoint, std::string(updater_endpoint()));

  const std::string pubkey = updater["pubkey"];
  EXPECT_EQ(pubkey.size(), 152u);
  EXPECT_EQ(pubkey, std::string(updater_pubkey()));
  // Stored as text; it is the Base64 of a minisign public-key file.
  const std::string file = base64_decode(pubkey);
  EXPECT_EQ(file.rfind("untrusted comment: ", 0), 0u);
  const auto nl = file.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // The count leaves out the file's last character, its closing line break. With a size of 10 and
  // the first break at 4, the text starts at 5 and takes 10 - 4 - 2 = 4 characters, up to index 8.
  // Leaving the break in would make `base64_decode` return nothing.
  const std::string key_line = file.substr(nl + 1, file.size() - nl - 2);
  const std::string key = base64_decode(key_line);
  ASSERT_EQ(key.size(), 42u);  // "Ed", 8-byte key id, 32-byte Ed25519 key
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(GeneratedContext, DefaultWindowIcon) {
  Context ctx = build();
  ASSERT_TRUE(ctx.default_window_icon.has_value());
  EXPECT_EQ(ctx.default_window_icon->width, 32u);
  EXPECT_EQ(ctx.default_window_icon->height, 32u);
  // Four bytes for each pixel with no padding between rows: 32 * 32 * 4 = 4096.
  EXPECT_EQ(ctx.default_window_icon->rgba.size(), 32u * 32u * 4u);
  // RGBA order: a pixel of the blue background has blue above red and full alpha.
  const auto* px = &ctx.default_window_icon->rgba[(4 * 32 + 4) * 4];
  // `px` points at byte (4 * 32 + 4) * 4 = 528, the pixel in row 4, column 4. With red and blue
  // swapped this comparison would turn round and fail.
  EXPECT_GT(px[2], px[0]);
  EXPECT_EQ(px[3], 255);
  // The corner is transparent.
  EXPECT_EQ(ctx.default_window_icon->rgba[3], 0);
}

// The order of the scripts is part of the contract: the general one comes first and the six plugin
// scripts follow by name, hence the `i + 1` in the loop.
TEST(GeneratedContext, GlobalScripts) {
  Context ctx = build();
  ASSERT_EQ(ctx.global_scripts.size(), 7u);
  EXPECT_NE(ctx.global_scripts[0].find("'__OSTREL__'"), std::string::npos);
  const char* plugin_commands[] = {"plugin:autostart|", "plugin:deep-link|", "plugin:dialog|",
                                   "plugin:notification|", "plugin:opener|", "plugin:updater|"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_NE(ctx.global_scripts[i + 1].find(plugin_commands[i]), std::string::npos) << i;
  }
}

TEST(GeneratedContext, AssetsAreCopied) {
  // The array has static storage, so its bytes outlive the asset lists that refer to them. `sizeof
  // page - 1` leaves out the terminating zero.
  static const unsigned char page[] = "<html></html>";
  ostrel::EmbeddedFile files[] = {{"index.html", page, sizeof page - 1, "sha256-x"},
                                  {"app.js", page, 3, "sha256-appjs"}};
  Assets assets = Assets::from_embedded(files, 2);
  Context ctx;
  generated_context(ctx, assets);
  // Emptying the source list shows that the context holds a list of its own and does not depend on
  // the caller's.
  assets.files.clear();
  ASSERT_EQ(ctx.assets.files.size(), 2u);
  // The file was embedded as `index.html` and is looked up with a leading slash, as in a request
  // path. An unknown path gives a null pointer, so results must be tested before use.
  const Asset* index = ctx.assets.find("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->mime, "text/html");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(index->data), index->size), "<html></html>");
  EXPECT_EQ(ctx.assets.find("/app.js")->mime, "text/javascript");
  // The digest of the script is collected and that of the HTML page is not.
  EXPECT_EQ(ctx.assets.csp_hashes, std::vector<std::string>{"sha256-appjs"});
  EXPECT_EQ(ctx.assets.find("/missing.js"), nullptr);
}

// Digests are appended to an existing `script-src`. Without one, a new directive is built from the
// sources of `default-src`, since a `script-src` replaces that fallback and would otherwise lose
// `'self'`. When digests are added, the policy is also tidied: ` default-src 'self' data: ;;
// img-src data: ` loses its outer blanks and its empty directive. With no digests the text stays
// as configured, and an unset policy stays unset.
TEST(ServedPolicy, PageScriptHashesJoinTheScriptSources) {
  struct Case {
    std::optional<std::string> configured;
    std::vector<std::string> hashes;
    std::optional<std::string> served;
  };
  const Case cases[] = {
      // The shipped policy: script-src made from default-src, then the hashes.
      {std::string(kCsp), {"sha256-A", "sha256-B"},
       "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-A' 'sha256-B'"},
      {std::string(kCsp), {}, std::string(kCsp)},
      {"default-src 'self'; script-src 'self' https://x.test", {"sha256-A"},
       "default-src 'self'; script-src 'self' https://x.test 'sha256-A'"},
      // No default-src: scripts are unrestricted and stay so.
      {"style-src 'self'", {"sha256-A"}, "style-src 'self'"},
      {" default-src 'self' data: ;; img-src data: ", {"sha256-A"},
       "default-src 'self' data:; img-src data:; script-src 'self' data: 'sha256-A'"},
      {std::nullopt, {"sha256-A"}, std::nullopt},
      // Assets embedded without digests add no empty source.
      {std::string(kCsp), {"", "sha256-B"},
       "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-B'"},
  };
  for (const auto& c : cases) {
    Context ctx;
    ctx.config.security.csp = c.configured;
    ctx.assets.csp_hashes = c.hashes;
    EXPECT_EQ(served_policy(ctx), c.served) << c.configured.value_or("(none)");
  }
}

// Text after `-` becomes `pre` and text after `+` becomes `build`. The refused inputs are missing
// parts, a leading zero, letters in place of numbers and an empty suffix after either sign.
TEST(SemVer, Parsing) {
  auto v = parse_semver("0.1.25");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->to_string(), "0.1.25");
  auto full = parse_semver("1.2.3-rc.1+build.5");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->pre, "rc.1");
  EXPECT_EQ(full->build, "build.5");
  for (const char* bad : {"", "1", "1.2", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "a.b.c"}) {
    EXPECT_FALSE(parse_semver(bad).ok()) << bad;
  }
}

// Each of the 47 commands has one allow and one deny permission, which makes 94. All the allow
// entries come before the first deny entry.
TEST(AppManifest, NinetyFourPermissionsAllowThenDeny) {
  PermissionManifest m = build_app_manifest();
  EXPECT_FALSE(m.default_set.has_value());
  EXPECT_FALSE(m.global_scope_schema.has_value());
  EXPECT_TRUE(m.permission_sets.empty());
  ASSERT_EQ(m.permissions.size(), 94u);
  const auto& commands = app_command_names();
  ASSERT_EQ(commands.size(), 47u);
  EXPECT_TRUE(std::is_sorted(commands.begin(), commands.end()));
  // The iterator moves in step with the two loops. The key is checked with an assertion, because
  // one missing entry would make every later comparison fail as well.
  auto it = m.permissions.begin();
  for (int group = 0; group < 2; ++group) {
    for (const auto& c : commands) {
      // Permission names use dashes where commands use underscores: `set_app_prefs` gives
      // `allow-set-app-prefs`. The command stored inside the permission keeps its underscores.
      std::string dashed = c;
      std::replace(dashed.begin(), dashed.end(), '_', '-');
      const std::string id = (group == 0 ? "allow-" : "deny-") + dashed;
      ASSERT_EQ(it->first, id);
      const Permission& p = it->second;
      EXPECT_EQ(p.identifier, id);
      EXPECT_EQ(p.commands_allow, group == 0 ? std::vector<std::string>{c} : std::vector<std::string>{});
      EXPECT_EQ(p.commands_deny, group == 1 ? std::vector<std::string>{c} : std::vector<std::string>{});
      EXPECT_FALSE(p.version || p.description || p.scope_allow || p.scope_deny || p.platforms);
      ++it;
    }
  }
  EXPECT_EQ(allow_permission("set_app_prefs"), "allow-set-app-prefs");
  // Both permissions exist for `set_folder`, so being known to the manifest does not mean being
  // granted.
  EXPECT_TRUE(m.permissions.count("allow-set-folder"));
  EXPECT_TRUE(m.permissions.count("deny-set-folder"));
}

TEST(ManifestTable, SeventeenManifests) {
  Context ctx = build();
  std::vector<std::string> keys;
  for (const auto& [k, _] : ctx.acl.manifests()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"__app-acl__", "autostart", "core", "core:app", "core:event",
                                            "core:image", "core:menu", "core:path", "core:resources",
                                            "core:tray", "core:webview", "core:window", "deep-link", "dialog",
                                            "notification", "opener", "updater"}));
  // `core` has no permissions of its own. Its default set names nine, as many as there are `core:`
  // manifests in the table.
  const PermissionManifest& core = ctx.acl.manifests().at("core");
  EXPECT_TRUE(core.permissions.empty());
  ASSERT_TRUE(core.default_set.has_value());
  EXPECT_EQ(core.default_set->permissions.size(), 9u);
}

// The array is declared without a size, so its length has to come from the separate counter. Both
// declarations stand at global scope, because inside the unnamed namespace they would name other
// objects.
extern const ostrel::EmbeddedFile ostrel_shell_scripts[];
extern const unsigned long ostrel_shell_scripts_count;

TEST(EmbeddedFiles, BytesAndSourceHashesAreThoseOfTheFiles) {
  ASSERT_EQ(ostrel_shell_scripts_count, 7u);
  for (unsigned long i = 0; i < ostrel_shell_scripts_count; ++i) {
    const auto& f = ostrel_shell_scripts[i];
    // The files are read from the source tree through a path fixed at build time, so this test
    // needs the sources in place. Binary mode keeps their bytes unchanged for the comparison.
    std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/platform/js/" + f.name, std::ios::binary);
    const std::string disk{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(f.text(), disk) << f.name;
    // A zero byte follows the data and is not counted in `size`, so the data can also be read as a
    // C string.
    EXPECT_EQ(f.data[f.size], 0) << f.name;
    unsigned char digest[32];
    SHA256(f.data, f.size, digest);
    // Encoding 32 digest bytes gives 44 characters, and `EVP_EncodeBlock` adds a terminating zero,
    // so 64 bytes leave room. With the `sha256-` prefix this is the form that a content policy
    // expects.
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, 32);
    EXPECT_EQ(std::string(f.sha256), "sha256-" + std::string(reinterpret_cast<char*>(b64))) << f.name;
  }
}
