// The automatic re-sign-in, started by the host's gate when the server
// refused the session and a password is saved for the remembered account: the
// server step of sign-in with the remembered texts as stored, then a restart
// of the engines, in the host's change lane; on failure (a server that does
// not answer within kLaneServerLimit among them) a warning and the main
// window.
#pragma once

#include <string>

#include "src/lib/host.hpp"

namespace ostrel::desktop {

Task<void> auto_relogin(AppHandle app, std::string server, std::string login, std::string device,
                        std::string password);

}  // namespace ostrel::desktop
