#include "src/account/server_address.hpp"

#include "config/client_config.hpp"
#include "text/unicode.hpp"
#include "text/url.hpp"

#ifndef OSTREL_DEFAULT_SERVER
#define OSTREL_DEFAULT_SERVER "https://ostrel.kestrun.cloud"
#endif
#ifndef OSTREL_HOSTED_HOST_PREFIX
#define OSTREL_HOSTED_HOST_PREFIX "ostrel-"
#endif
#ifndef OSTREL_HOSTED_HOST_DOMAIN
#define OSTREL_HOSTED_HOST_DOMAIN ".kestrun.cloud"
#endif

namespace ostrel::desktop {

const std::string_view kDefaultServer = OSTREL_DEFAULT_SERVER;
const std::string_view kHostedHostPrefix = OSTREL_HOSTED_HOST_PREFIX;
const std::string_view kHostedHostDomain = OSTREL_HOSTED_HOST_DOMAIN;

namespace {

bool plain_ascii_without_blanks(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

// The address, as typed or as it will be stored (normalisation can make a text
// parse that did not), carries a user name or a password.
bool has_user_info(std::string_view address) {
  for (const std::string& form : {std::string(address), normalize_server(address)}) {
    auto url = parse_url(form);
    if (url && (!url->username.empty() || !url->password.empty())) return true;
  }
  return false;
}

Result<std::string> hosted_address(const std::string& name) {
  if (name.find_first_of("/?#\\@:") != std::string::npos) return Error(std::string(kBadServerName));
  const std::string host = std::string(kHostedHostPrefix) + name + std::string(kHostedHostDomain);
  std::string address = "https://" + host;
  // Only names the HTTP client would not refuse on its own are checked here:
  // their address must name exactly the pattern's host.
  if (plain_ascii_without_blanks(name)) {
    auto url = parse_url(address);
    if (!url || url->host != host || url->port || !url->username.empty() || !url->password.empty())
      return Error(std::string(kBadServerName));
  }
  return address;
}

}  // namespace

Result<std::string> complete_server(std::string_view typed) {
  std::string address;
  if (typed.find("://") != std::string_view::npos) {
    address = std::string(typed);
  } else if (typed.find_first_of(".:") != std::string_view::npos) {
    address = "https://" + std::string(typed);
  } else {
    const std::string name = to_lower(typed);
    if (name == "ostrel" || name == "kestrun") {
      address = std::string(kDefaultServer);
    } else {
      auto hosted = hosted_address(name);
      if (!hosted) return std::move(hosted).error();
      address = std::move(*hosted);
    }
  }
  if (has_user_info(address)) return Error(std::string(kUserInfoInAddress));
  return address;
}

}  // namespace ostrel::desktop
