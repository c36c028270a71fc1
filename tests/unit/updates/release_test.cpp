// Release manifests: versions, dates, required keys and platform selection.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/updates/release.hpp"

namespace update_test {
namespace {

using namespace ostrel::updates;
using json = nlohmann::json;

// Feeds literal text to the version, date and manifest parsers and compares the values or refusals
// that come back. Nothing is shared between the tests, and no clock or host is needed. The
// manifest tests go through `release_from_json`, and the last one passes its result on to
// `select_platform` with the keys from `platform_keys`, so it covers the path from response text
// to download address.
TEST(SemVerOrder, Table) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of a <=> b
  };
  // Numbers compare by value, so 0.1.10 is above 0.1.9 and alpha.2 below alpha.10. A pre-release
  // is below its release, a numeric identifier below a word, and a shorter list below a longer one
  // with the same start. Build metadata counts here, unlike in SemVer precedence: 0.1.25+b1 is
  // above 0.1.25.
  const Case cases[] = {
      {"0.2.0", "0.1.25", 1},        {"0.1.25", "0.1.25", 0},      {"v0.1.25", "0.1.25", 0},
      {"0.1.26", "0.1.25", 1},       {"1.0.0", "0.99.99", 1},      {"0.1.25-beta", "0.1.25", -1},
      {"0.1.25-alpha.2", "0.1.25-alpha.10", -1},                    {"0.1.25-alpha", "0.1.25-alpha.1", -1},
      {"0.1.25-1", "0.1.25-alpha", -1},                             {"0.1.25+b1", "0.1.25", 1},
      {"0.1.10", "0.1.9", 1},
  };
  for (const Case& c : cases) {
    auto a = parse_semver(c.a), b = parse_semver(c.b);
    // Both results are dereferenced next, so a failed parse must end the test here.
    ASSERT_TRUE(a.ok() && b.ok()) << c.a << " " << c.b;
    auto o = compare_semver(*a, *b);
    // An ordering has no integer value, so it is reduced to -1, 0 or 1 for the table.
    int sign = o < 0 ? -1 : (o > 0 ? 1 : 0);
    EXPECT_EQ(sign, c.order) << c.a << " vs " << c.b;
  }
}

TEST(SemVerParse, CanonicalTextAndRefusals) {
  // Every leading `v` is dropped, and the canonical text has none.
  EXPECT_EQ(parse_semver("vv1.2.0").value().text(), "1.2.0");
  EXPECT_EQ(parse_semver("1.2.3-rc.1+build.5").value().text(), "1.2.3-rc.1+build.5");
  // Leading zeros are refused in the core and in numeric pre-release identifiers, as are empty
  // parts after `-` or `+`.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", "1..3"}) {
    EXPECT_FALSE(parse_semver(bad).ok()) << bad;
  }
}

TEST(Rfc3339, ParsesAndRefuses) {
  EXPECT_EQ(parse_rfc3339("2025-06-30T09:00:00Z").value(), 1751274000);
  // 11:00 at +02:00 is 09:00 UTC, the same instant as above; the half second is dropped.
  EXPECT_EQ(parse_rfc3339("2025-06-30T11:00:00.5+02:00").value(), 1751274000);
  // 2025 is not a leap year, so 29 February is refused; a time without an offset is refused too.
  for (const char* bad : {"2025-06-30", "2025-13-01T00:00:00Z", "2025-02-29T00:00:00Z", "2025-06-30T09:00:00",
                          "2025-06-30T09:00:00Zjunk", "yesterday"}) {
    EXPECT_FALSE(parse_rfc3339(bad).ok()) << bad;
  }
  // 2024 has a 29 February, and second 60 is accepted as a leap second.
  EXPECT_TRUE(parse_rfc3339("2024-02-29T23:59:60Z").ok());
}

// `json::parse` throws on malformed text, so a caller must pass valid JSON; only the manifest's
// content is judged here.
std::string manifest_error(const char* text) {
  auto m = release_from_json(json::parse(text));
  return m ? std::string("ok") : m.error().message();
}

TEST(ReleaseManifest, RequiredKeys) {
  EXPECT_EQ(manifest_error(R"({"version":"0.2.0","url":"https://h/x","signature":"s"})"), "ok");
  EXPECT_EQ(manifest_error(R"({"name":"0.2.0","url":"https://h/x","signature":"s"})"), "ok");
  // With both keys missing, `url` is the one reported.
  EXPECT_EQ(manifest_error(R"({"version":"0.2.0"})"), "the `url` field was not set on the updater response");
  EXPECT_EQ(manifest_error(R"({"version":"0.2.0","url":"https://h/x"})"),
            "the `signature` field was not set on the updater response");
  // A `platforms` object, even an empty one, lifts the need for a top-level `url` and `signature`.
  EXPECT_EQ(manifest_error(R"({"version":"0.2.0","platforms":{}})"), "ok");
  EXPECT_EQ(manifest_error(R"({"version":"0.2.0","pub_date":"2025-06-30T09:00:00Z","url":"https://h/x","signature":"s"})"),
            "ok");
  // `rfind` from position 0 tests for a prefix; the rest of the text comes from the date parser.
  EXPECT_EQ(manifest_error(R"({"version":"0.2.0","pub_date":"soon","url":"https://h/x","signature":"s"})")
                .rfind("invalid value for `pub_date`: ", 0),
            0u);
  EXPECT_NE(manifest_error(R"({"version":"zero","url":"https://h/x","signature":"s"})"), "ok");
  EXPECT_NE(manifest_error(R"({"url":"https://h/x","signature":"s"})"), "ok");
  // An entry under `platforms` needs its own signature.
  EXPECT_NE(manifest_error(R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://h/x"}}})"), "ok");
}

TEST(ReleaseManifest, PlatformKeysInOrder) {
  auto pick = [](const char* text) {
    auto m = release_from_json(json::parse(text)).value();
    auto e = select_platform(m, platform_keys());
    return e ? e->url : e.error().message();
  };
  // The order of `platform_keys` decides, not the order in the manifest: the appimage entry is
  // listed second and still wins.
  EXPECT_EQ(pick(R"({"version":"0.2.0","platforms":{
      "linux-x86_64":{"url":"https://h/plain","signature":"s"},
      "linux-x86_64-appimage":{"url":"https://h/appimage","signature":"s"}}})"),
            "https://h/appimage");
  EXPECT_EQ(pick(R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://h/plain","signature":"s"}}})"),
            "https://h/plain");
  // Once `platforms` is present the top-level address is no fallback, even when no key matches.
  EXPECT_EQ(pick(R"({"version":"0.2.0","url":"https://h/top","signature":"s",
      "platforms":{"windows-x86_64":{"url":"https://h/win","signature":"s"}}})"),
            " None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in the "
            "response `platforms` object");
  EXPECT_EQ(pick(R"({"version":"0.2.0","url":"https://h/top","signature":"s"})"), "https://h/top");
}

}  // namespace
}  // namespace update_test
