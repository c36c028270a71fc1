// The command `answer_device`: sends the user's answer to the pending device
// question and, once the server accepted it, clears the question.
//
// The device id in the request is the one stored with the question; the
// configuration gives only the server and the token. The pending question's
// lock is held only for the copy, never across the request.
#pragma once

#include <string>

#include "src/lib/commands.hpp"
#include "src/lib/host.hpp"

namespace ostrel::desktop {

// The view snapshot's JSON, or the failure's text.
Task<Result<std::string>> answer_device(AppHandle app, std::string answer);

void register_answer_device_command(CommandBodies& bodies);

}  // namespace ostrel::desktop
