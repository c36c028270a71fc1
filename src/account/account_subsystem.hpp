// Where the account, session and device subsystem joins the host: the
// preference files and the saved password behind the host's services, the
// notices loop, and the bodies of its commands.
#pragma once

#include "src/lib/commands.hpp"
#include "src/lib/host.hpp"

namespace ostrel::desktop {

void install_account(Desktop& desktop, CommandBodies& bodies);

}  // namespace ostrel::desktop
