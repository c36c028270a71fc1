// Small helpers shared by the folder commands: the replies they give and the
// API client of the configured account.
#pragma once

#include <optional>
#include <string>

#include "api/api_client.hpp"
#include "config/client_config.hpp"
#include "src/lib/view.hpp"

namespace ostrel::desktop {

// The view snapshot's JSON, or the error unchanged.
inline Result<std::string> view_reply(Result<ViewSnapshot> view) {
  if (!view) return std::move(view).error();
  return view_to_json(*view);
}

// The JSON null of a command that succeeded, or the error unchanged.
inline Result<std::string> null_or(Status st) {
  if (!st) return std::move(st).error();
  return std::string("null");
}

// The configured account's API client (no token when it holds none).
inline Result<ApiClient> account_client(const ClientConfig& config) {
  std::optional<std::string> token;
  if (!config.token.empty()) token = config.token;
  return http_client(config.server, token);
}

inline constexpr const char* kNotConnected = "ce poste n'est pas connecté";
inline constexpr const char* kFolderNotFound = "dossier synchronisé introuvable";
inline constexpr const char* kNotInSyncedFolder = "ce dossier n'est pas dans un dossier synchronisé de cet ordinateur";

}  // namespace ostrel::desktop
