// Release manifests as the update servers serve them, and the version and date
// forms they use.
//
// A manifest is a JSON object: `version` (or `name`), a semantic version with
// any leading "v" ignored; optional `notes`; optional `pub_date` in RFC 3339
// form; either `platforms` (an object of {url, signature} per platform key) or
// a top-level `url` and `signature`. Other keys are ignored. A manifest that
// does not fit fails as a whole with an English text.
//
// Promises: compare_semver orders major, minor, patch, then pre-release (a
// version without one is the greater), then build metadata; canonical text
// drops the leading "v" characters only.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace ostrel::updates {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers
  std::vector<std::string> build;  // dot-separated identifiers

  // "1.2.3", "-pre" and "+build" when present.
  std::string text() const;
};

// Strict MAJOR.MINOR.PATCH[-pre][+build]; leading "v" characters are skipped.
Result<SemVer> parse_semver(std::string_view text);
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

// An RFC 3339 date and time ("2025-06-30T09:00:00Z", offsets, fractions).
// The result is seconds since the Unix epoch (UTC).
Result<std::int64_t> parse_rfc3339(std::string_view text);

// Where to fetch the installer of one platform, and its signature (the
// Base64 of a minisign signature file).
struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct ReleaseManifest {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::int64_t> pub_date;
  // Present when the manifest has `platforms`; otherwise `fallback` holds the
  // top-level pair.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  PlatformEntry fallback;
};

// Reads a manifest from a parsed JSON value; a value that is not a manifest
// fails with the texts above.
Result<ReleaseManifest> release_from_json(const nlohmann::json& value);

// The entry for the first of `keys` present in `platforms`, or the top-level
// pair without `platforms`; fails with the fallback-platforms text.
Result<PlatformEntry> select_platform(const ReleaseManifest& manifest, const std::vector<std::string>& keys);

// The platform keys of this build, in lookup order.
const std::vector<std::string>& platform_keys();

// Release `found` is an update of `running` when strictly greater.
bool is_newer(const SemVer& found, const SemVer& running);

// Equality of a signed and an announced version: as semantic versions after
// leading "v" characters, or as texts when either does not parse.
bool same_version(std::string_view signed_version, std::string_view announced);

}  // namespace ostrel::updates
