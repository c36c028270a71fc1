// The opener's calls as a task awaits them: each is started through the
// opener's `_then` form, so no thread waits for the program it starts (the UI
// thread least of all), and the task resumes on its own executor with the
// opener's status once it is known.
#pragma once

#include <string>

#include "src/lib/host.hpp"

namespace ostrel::desktop {

Task<Status> opener_open_url(AppHandle app, std::string url);
Task<Status> opener_open_path(AppHandle app, std::string path);
Task<Status> opener_reveal(AppHandle app, std::string path);

}  // namespace ostrel::desktop
