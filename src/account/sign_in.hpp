// Sign-in: the command `login`, and its server step shared with the automatic
// re-sign-in.
//
// The server step signs in with the server's API and writes the new
// client.json; it takes the previous configuration (client.json, else the
// copy sign-out keeps) over where that is safe: its folders only on the same
// server instance with the same login (A–Z case ignored), its device id only
// for the same server address, its interval, pause time and exclusions always.
// Nothing local is written before the new client.json, so a refused sign-in
// changes no file, password, autostart entry or engine.
#pragma once

#include <optional>
#include <string>

#include "api/auth_records.hpp"
#include "config/client_config.hpp"
#include "src/lib/commands.hpp"
#include "src/lib/host.hpp"
#include "src/lib/server_budget.hpp"

namespace ostrel::desktop {

// The new configuration, saved; the error's own text otherwise. `server` is
// normalised here (again); `device_name` is sent as it is. The request is
// awaited within `budget` (the caller's, who holds the lane).
Task<Result<ClientConfig>> server_sign_in(std::string server, std::string login, std::string password,
                                          std::string device_name, ServerBudget& budget);

// The new configuration as a sign-in reply makes it of the previous one.
ClientConfig config_after_sign_in(const std::string& server, const std::string& device_name,
                                  const LoginResponse& reply, const std::optional<ClientConfig>& previous);
bool same_login_ignoring_ascii_case(std::string_view a, std::string_view b);

// The whole command, in the host's change lane: the view snapshot's JSON, or
// the failure's text. Its waits for the server share one ServerBudget: out of
// time at the sign-in request, it fails with kServerSilent having changed
// nothing; out of time while the account lines refresh, it is signed in all
// the same and the account loop redraws them later.
Task<Result<std::string>> login(AppHandle app, std::string server, std::string login, std::string password,
                                std::string device, bool remember);

void register_login_command(CommandBodies& bodies);

inline constexpr std::string_view kRememberTarget = "ostrel_desktop_lib::remember";

}  // namespace ostrel::desktop
