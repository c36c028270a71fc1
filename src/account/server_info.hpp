// The command `get_server_info`: the account's and the server's figures as
// the server sends them (GET /api/server/info), written back as compact JSON
// with the record's keys in order, absent optional values as null, unknown
// keys dropped. One request per call; nothing kept.
#pragma once

#include <string>

#include "api/device_records.hpp"
#include "src/lib/commands.hpp"
#include "src/lib/host.hpp"

namespace ostrel::desktop {

std::string server_info_json(const ServerInfo& info);
Task<Result<std::string>> get_server_info(AppHandle app);

void register_server_info_command(CommandBodies& bodies);

}  // namespace ostrel::desktop
