// The updater: asks release manifests over HTTPS, picks this system's
// installer, compares versions, downloads the installer and verifies its
// minisign signature.
//
// Promises:
// - check() asks the endpoints in list order, one at a time: a 204 ends with
//   no update; another status outside 200-299 goes on to the next endpoint;
//   a 2xx body that is not JSON (or nests deeper than 128 levels) ends the
//   check with that error; JSON that is
//   not a manifest is remembered and the next endpoint asked; a valid manifest
//   decides. The platform entry is selected before the versions are compared.
// - download() keeps the body in memory (at most `max_download_bytes`) and
//   returns it only after its signature, and the version its trusted comment
//   names, were checked. Errors carry English texts.
// - Every endpoint must be https unless `insecure_transport` is set.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/http.hpp"
#include "runtime/runtime.hpp"
#include "src/updates/release.hpp"
#include "support/error.hpp"

namespace ostrel::updates {

// The updater's settings, from its registration with the application.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file
  bool insecure_transport = false;
  std::uint64_t max_download_bytes = std::uint64_t{1} << 30;
  std::string running_version;  // the program's own version
};

// A newer release found by a check: what the program shows (version, notes)
// and what the download needs.
struct Release {
  std::string version;  // canonical text of the manifest's version
  std::optional<std::string> notes;
  std::optional<std::int64_t> pub_date;
  std::string download_url;
  std::string signature;
  UpdaterConfig config;
};

inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";

// Called once per received chunk: its size and the expected total, if known.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  // Fails when an endpoint does not parse or is not https.
  static Result<Updater> build(UpdaterConfig config, HttpClient client);

  // The newer release, none (no newer release, or a 204), or an error.
  Task<Result<std::optional<Release>>> check() const;

  const UpdaterConfig& config() const { return config_; }

 private:
  UpdaterConfig config_;
  HttpClient client_;
};

// Downloads the release's installer and verifies it; the verified bytes.
Task<Result<std::string>> download_release(const Release& release, HttpClient client, ChunkCallback on_chunk);

// Checks `data` against the Base64 signature text with the Base64 key text,
// and the signed version (when the trusted comment names one) against `announced`.
// Decoded signature bytes that are not UTF-8 text fail with kSignatureNotText.
Status verify_installer(const std::string& data, const std::string& signature_b64, const std::string& pubkey_b64,
                        const std::string& announced);

// "404 Not Found", or "599 <unknown status code>".
std::string status_with_reason(int status);

}  // namespace ostrel::updates
