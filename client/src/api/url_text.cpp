// URL handling of the HTTP layer, on top of the WHATWG URL parser of text/url.hpp.
#include "api/url_text.hpp"

#include "text/url.hpp"

namespace ostrel {

namespace {

// The URL as sent: its serialisation without the fragment.
Result<std::string> for_request(Url u) {
  // A URL can parse and still have another scheme or no host. Every URL that normalize_url,
  // request_url and resolve_url return passes through here, so a redirect target meets the same
  // rule as a first URL.
  if (u.scheme != "http" && u.scheme != "https") return Error("URL scheme is not allowed");
  if (!u.has_host() || u.host.empty()) return Error("empty host");
  u.fragment.reset();
  return u.href();
}

}  // namespace

Result<std::string> normalize_url(std::string_view text) {
  auto u = parse_url(text);
  if (!u) return std::move(u).error();
  return for_request(std::move(*u));
}

namespace {

// The port is written even when it is the scheme's default, so an https URL without a port and one
// that names 443 give the same text and compare equal.
std::string origin_of(const Url& u) {
  auto port = u.port_or_default();
  return u.scheme + "://" + u.host + ":" + (port ? std::to_string(*port) : std::string());
}

}  // namespace

std::string url_origin(std::string_view url) {
  auto u = parse_url(url);
  if (!u) return {};
  return origin_of(*u);
}

Result<RequestUrl> request_url(std::string_view text) {
  auto u = parse_url(text);
  if (!u) return std::move(u).error();
  // Taken before `u` is moved into for_request, after which its parts can no longer be relied on.
  std::string origin = origin_of(*u);
  auto url = for_request(std::move(*u));
  if (!url) return std::move(url).error();
  return RequestUrl{std::move(*url), std::move(origin)};
}

Result<std::string> resolve_url(std::string_view base, std::string_view location) {
  auto b = parse_url(base);
  if (!b) return std::move(b).error();
  auto u = join_url(*b, location);
  if (!u) return std::move(u).error();
  return for_request(std::move(*u));
}

std::string append_query(std::string_view url, std::string_view query) {
  std::string_view head = url;
  std::string_view frag;
  // The fragment is set aside first, so a '?' inside it is not taken for a query. For example,
  // "/p?a=1#f" with "b=2" becomes "/p?a=1&b=2#f", while "/p?" gets no further separator.
  if (auto h = url.find('#'); h != std::string_view::npos) {
    head = url.substr(0, h);
    frag = url.substr(h);
  }
  std::string out(head);
  if (auto q = head.find('?'); q == std::string_view::npos) {
    out += "?";
  } else if (q + 1 != head.size() && !head.ends_with("&")) {
    out += "&";
  }
  out += query;
  out += frag;
  return out;
}

}  // namespace ostrel
