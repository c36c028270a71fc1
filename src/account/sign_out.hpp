// Sign-out: the command `logout`. Stops the engines, tells the server (every
// outcome dropped, and a server that does not answer within kLaneServerLimit
// left behind), keeps the configuration aside in client.logged-out.json
// with its token emptied, removes client.json and status.json, forgets the
// saved password of the remembered account, resets the tray and its account
// lines, all in the host's change lane. Synced files, state files, the trash
// and login.json stay.
#pragma once

#include <string>

#include "src/lib/commands.hpp"
#include "src/lib/host.hpp"

namespace ostrel::desktop {

Task<Result<std::string>> logout(AppHandle app);
void register_logout_command(CommandBodies& bodies);

}  // namespace ostrel::desktop
