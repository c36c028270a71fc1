// Where the desktop's subsystems join the host: each one registers the bodies
// of its commands with the dispatcher and installs its services over the
// host's defaults (Services::defaults()). Called once at start, before the
// shell is built, and by tests that want the whole program's wiring.
#pragma once

#include "src/lib/commands.hpp"
#include "src/lib/host.hpp"

namespace ostrel::desktop {

void install_subsystems(Desktop& desktop, CommandBodies& bodies);

}  // namespace ostrel::desktop
