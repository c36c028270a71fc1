// The openers of the server's pages: three commands that show a page in the
// window `web`, and the system browser signed in through a hand-off code when
// the server gives one (else on the plain "{server}/files/").
#pragma once

#include <string>
#include <string_view>

#include "src/lib/commands.hpp"
#include "src/lib/host.hpp"

namespace ostrel::desktop {

// The page path of open_remote: "/files/?path=" and the encoded folder of `path`.
std::string remote_folder_page(std::string_view path, bool is_dir);

Task<Status> open_in_browser(AppHandle app);

// open_remote, open_admin, open_web, open_browser.
void register_opener_commands(CommandBodies& bodies);

}  // namespace ostrel::desktop
