// What the user typed as server at sign-in, turned into the server address.
//
// Completion, first rule that applies: a text holding "://" is an address as
// it is; a text holding "." or ":" gets "https://" in front; anything else is
// a bare name of the hosted service, lower-cased: "ostrel" and "kestrun" are
// its default server, any other name the address of that customer's server
// (kHostedHostPrefix + name + kHostedHostDomain, over https).
//
// Two refusals come before any request, so that the password only ever goes
// to the host the user meant: a bare name holding a URL delimiter
// (/ ? # \ @ :), or whose built address would name another host than the
// hosted pattern's host for that name; and any address carrying user
// information (user:pass@host), which is never stored or shown. Blanks and
// letters outside ASCII in a bare name are left to the HTTP client to refuse.
#pragma once

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace ostrel::desktop {

// Build settings of the product (CMake: OSTREL_DEFAULT_SERVER,
// OSTREL_HOSTED_HOST_PREFIX, OSTREL_HOSTED_HOST_DOMAIN).
extern const std::string_view kDefaultServer;
extern const std::string_view kHostedHostPrefix;
extern const std::string_view kHostedHostDomain;

// The completed address, not yet normalised (rules above, refusals included).
// `typed` is already trimmed.
Result<std::string> complete_server(std::string_view typed);

inline constexpr std::string_view kBadServerName =
    "nom de serveur invalide : indiquez un nom seul (lettres, chiffres, tirets) ou une adresse complète";
inline constexpr std::string_view kUserInfoInAddress =
    "adresse du serveur refusée : elle ne doit contenir ni identifiant ni mot de passe";

}  // namespace ostrel::desktop
