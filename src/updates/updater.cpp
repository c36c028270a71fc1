/*
 * Finds a newer release, downloads its installer and checks it. The endpoints are tested once when
 * an Updater is built; a check asks them in order until one settles the matter, and a newer
 * version comes back as a Release with its own copy of the configuration. The download needs only
 * that Release and a client, and hands out the bytes after the signature and any signed version
 * have been accepted. Failures travel back as Result values with a text.
 */
#include "src/updates/updater.hpp"

#include <charconv>

#include "src/updates/minisign.hpp"
#include "support/log.hpp"
#include "text/unicode.hpp"
#include "text/url.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables (a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::updates {

namespace {

constexpr std::string_view kLogTarget = "ostrel_desktop_lib::updates";
// 4 MiB, the limit passed when a manifest body is read.
constexpr std::size_t kManifestCap = 4u << 20;
// The updater's own User-Agent: the product and its version.
std::string user_agent(const UpdaterConfig& config) { return "ostrel-desktop/" + config.running_version; }

// Null for a status that is not listed; status_with_reason then writes a placeholder, as in "299
// <unknown status code>".
const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

// A missing, empty, non-numeric or overflowing value gives none, and so does "12, 12", where text
// is left after the number. The download then goes on without a known total.
std::optional<std::uint64_t> content_length(const HttpResponse& r) {
  auto h = r.header("content-length");
  if (!h || h->empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(h->data(), h->data() + h->size(), v);
  if (ec != std::errc() || p != h->data() + h->size()) return std::nullopt;
  return v;
}

// Reads a refusal's (small) body to its end, so that no transfer is left
// running behind a reply the program is done with.
Task<void> drain(HttpResponse& resp) {
  constexpr std::size_t kRefusalBodyCap = 64u << 10;
  (void)co_await resp.bytes(kRefusalBodyCap);
}

// Deeper JSON than a manifest ever needs: a body nested beyond it does not
// decode (a value that deep would also recurse once per level when copied).
constexpr int kManifestDepthLimit = 128;

// The body as JSON, discarded when it does not parse or nests deeper than
// the limit.
nlohmann::json parse_manifest_json(const std::string& body) {
  bool too_deep = false;
  const nlohmann::json::parser_callback_t within_limit = [&](int depth, nlohmann::json::parse_event_t,
                                                             nlohmann::json&) {
    if (depth > kManifestDepthLimit) too_deep = true;
    return !too_deep;  // nothing more is kept once the limit is passed
  };
  // The last argument turns exceptions off, so a syntax error gives a discarded value.
  nlohmann::json value = nlohmann::json::parse(body, within_limit, false);
  // A parse whose parts were dropped by the callback can still return a value, so the flag decides
  // and not the value.
  if (too_deep) return nlohmann::json(nlohmann::json::value_t::discarded);
  return value;
}

// One endpoint's answer: a manifest, none for 204, or what the loop does next.
struct Answer {
  // Manifest, NoUpdate and Fail end the loop in Updater::check. Next and Remember go on to the
  // next endpoint, and Remember keeps its error in case none of them gives a manifest. `error` is
  // set for Remember and Fail, `manifest` for Manifest.
  enum Kind { Manifest, NoUpdate, Next, Remember, Fail } kind = Next;
  std::optional<ReleaseManifest> manifest;
  std::optional<Error> error;
};

Task<Answer> ask(const HttpClient& client, const std::string& url, const std::string& agent) {
  Answer a;
  HttpRequest req(client, HttpMethod::Get, url);
  req.header("accept", "application/json").header("user-agent", agent);
  auto sent = co_await send(std::move(req));
  if (!sent) {
    a.kind = Answer::Remember;
    a.error = std::move(sent).error();
    co_return a;
  }
  HttpResponse resp = std::move(sent).value();
  // Has to come before the range test, since 204 lies within 200 to 299.
  if (resp.status() == 204) {
    a.kind = Answer::NoUpdate;
    co_return a;
  }
  if (resp.status() < 200 || resp.status() > 299) {
    log::debug(kLogTarget, "update endpoint did not respond with a successful status code");
    co_await drain(resp);
    // The kind is still Next and no error is set. When every endpoint answers like this, the check
    // ends with kNoValidRelease.
    co_return a;
  }
  auto body = co_await resp.bytes(kManifestCap);
  if (!body) {
    // Unlike a failed send, a body that cannot be read ends the whole check, and so does one that
    // is not JSON; later endpoints are not asked.
    a.kind = Answer::Fail;
    a.error = std::move(body).error();
    co_return a;
  }
  nlohmann::json value = parse_manifest_json(*body);
  if (value.is_discarded()) {
    a.kind = Answer::Fail;
    a.error = Error("error decoding response body");
    co_return a;
  }
  auto manifest = release_from_json(value);
  if (!manifest) {
    log::debug(kLogTarget, "failed to deserialize update response: {}", manifest.error().message());
    // Valid JSON that is no manifest only rules out this endpoint, and the next one is tried.
    a.kind = Answer::Remember;
    a.error = std::move(manifest).error();
    co_return a;
  }
  a.kind = Answer::Manifest;
  a.manifest = std::move(*manifest);
  co_return a;
}

}  // namespace

std::string status_with_reason(int status) {
  const char* reason = reason_phrase(status);
  return std::to_string(status) + " " + (reason ? reason : "<unknown status code>");
}

Result<Updater> Updater::build(UpdaterConfig config, HttpClient client) {
  // The first endpoint that does not parse, or is not https while insecure_transport is off, fails
  // the build. An empty list passes here and makes each check end with kNoValidRelease.
  for (const std::string& endpoint : config.endpoints) {
    auto url = parse_url(endpoint);
    if (!url) return std::move(url).error();
    if (!config.insecure_transport && url->scheme != "https") return Error(std::string(kInsecureEndpoint));
  }
  Updater u;
  u.config_ = std::move(config);
  u.client_ = std::move(client);
  return u;
}

Task<Result<std::optional<Release>>> Updater::check() const {
  std::optional<Error> remembered;
  std::optional<Answer> found;
  for (const std::string& endpoint : config_.endpoints) {
    Answer a = co_await ask(client_, endpoint, user_agent(config_));
    // 204 is a final answer: the result is no update, even if an earlier endpoint failed.
    if (a.kind == Answer::NoUpdate) co_return std::optional<Release>();
    if (a.kind == Answer::Fail) co_return std::move(*a.error);
    if (a.kind == Answer::Remember) {
      // Each error replaces the one before, so with two failing endpoints the second one's is
      // reported.
      remembered = std::move(a.error);
      continue;
    }
    if (a.kind == Answer::Manifest) {
      found = std::move(a);
      // The first manifest settles it. If its version is not newer, later endpoints are not asked
      // for a better one.
      break;
    }
  }
  if (!found) {
    if (remembered) co_return std::move(*remembered);
    co_return Error(std::string(kNoValidRelease));
  }
  const ReleaseManifest& m = *found->manifest;
  // Chosen before the versions are compared, so a manifest without an entry for this platform
  // fails even when it offers nothing newer.
  auto entry = select_platform(m, platform_keys());
  if (!entry) co_return std::move(entry).error();
  auto running = parse_semver(config_.running_version);
  if (!running) co_return std::move(running).error();
  if (!is_newer(m.version, *running)) co_return std::optional<Release>();
  Release r;
  // The canonical text, "1.2.3" for "v1.2.3". download_release passes it on as the announced
  // version.
  r.version = m.version.text();
  r.notes = m.notes;
  r.pub_date = m.pub_date;
  r.download_url = entry->url;
  r.signature = entry->signature;
  // The copy carries the public key, the size limit and the running version that download_release
  // needs, so the Updater need not live on.
  r.config = config_;
  co_return std::optional<Release>(std::move(r));
}

Status verify_installer(const std::string& data, const std::string& signature_b64, const std::string& pubkey_b64,
                        const std::string& announced) {
  // Key and signature are wrapped twice: each argument is the Base64 of a whole minisign file,
  // whose own lines hold Base64 again. The outer layer comes off here, the inner one in the
  // parsers.
  auto key_file = base64_decode(pubkey_b64);
  if (!key_file) return std::move(key_file).error();
  auto key = parse_minisign_key(*key_file);
  if (!key) return std::move(key).error();
  auto sig_file = base64_decode(signature_b64);
  if (!sig_file) return std::move(sig_file).error();
  if (!is_valid_utf8(*sig_file)) return Error(std::string(kSignatureNotText));
  auto sig = parse_minisign_signature(*sig_file);
  if (!sig) return std::move(sig).error();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  // Has to pass before the trusted comment is read below, since until then nothing shows that the
  // key's owner wrote it.
  if (Status ok = verify_minisign(*key, *sig, {bytes, data.size()}); !ok) return ok;
  // The signed version is compared only when the comment carries one; a comment without a
  // "version:" part is accepted on its signatures alone.
  if (auto signed_for = signed_version(sig->trusted_comment); signed_for && !same_version(*signed_for, announced)) {
    return Error("The update was signed for version " + *signed_for + " but the update endpoint announced version " +
                 announced +
                 ". The endpoint response may have been tampered with to force installing a different release.");
  }
  return {};
}

// The release is a reference used across suspensions, so it must stay alive until the task has
// finished.
Task<Result<std::string>> download_release(const Release& release, HttpClient client, ChunkCallback on_chunk) {
  HttpRequest req(client, HttpMethod::Get, release.download_url);
  req.header("accept", "application/octet-stream").header("user-agent", user_agent(release.config));
  auto sent = co_await send(std::move(req));
  if (!sent) co_return std::move(sent).error();
  HttpResponse resp = std::move(sent).value();
  if (resp.status() < 200 || resp.status() > 299) {
    co_await drain(resp);
    co_return Error("`Download request failed with status: " + status_with_reason(resp.status()) + "`");
  }
  const std::optional<std::uint64_t> total = content_length(resp);
  const std::uint64_t cap = release.config.max_download_bytes;
  const Error too_large("the download is larger than " + std::to_string(cap) + " bytes");
  // Refuses by the announced length before any of the body is read, and so keeps the reservation
  // below within the limit.
  if (total && *total > cap) co_return too_large;
  std::string body;
  if (total) body.reserve(static_cast<std::size_t>(*total));
  for (;;) {
    auto piece = co_await resp.chunk();
    if (!piece) co_return std::move(piece).error();
    // An empty optional marks the end of the body; a failed read has already returned.
    if (!*piece) break;
    // Tested before the piece is added, so the body never grows past the limit, also when no
    // length was announced.
    if (body.size() + (*piece)->size() > cap) co_return too_large;
    body += **piece;
    // Reports the size of this piece, not the sum so far. It runs before verification, so a full
    // count does not yet mean an accepted installer.
    if (on_chunk) on_chunk((*piece)->size(), total);
  }
  // The signature covers the whole body, so this has to wait for the last piece; on failure the
  // caller gets the error and no bytes.
  if (Status ok = verify_installer(body, release.signature, release.config.pubkey, release.version); !ok) {
    co_return std::move(ok).error();
  }
  co_return body;
}

}  // namespace ostrel::updates
