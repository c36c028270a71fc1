// The command dispatcher: the 46 command names of the page-to-native bridge,
// each answered either at once on the UI thread ("sync") or by a task of its
// own on the asynchronous runtime ("async").
//
// The table of names and modes is fixed here. The bodies are registered by the
// subsystems that own them (register_sync_command / register_async_command);
// a name of the table whose body is not registered, like any name outside the
// table, is not handled, and the shell answers "Command {} not found".
// A body reads its arguments from the invocation in the table's order and
// returns the JSON text of its reply, or an error whose message is the reply.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/lib/host.hpp"
#include "platform/invocation.hpp"

namespace ostrel::desktop {

enum class CommandMode { Sync, Async };

struct CommandInfo {
  std::string_view name;
  CommandMode mode;
};

// The 46 commands in the order of the dispatcher's table.
const std::vector<CommandInfo>& command_table();
std::optional<CommandMode> command_mode(std::string_view name);

using SyncCommand = std::function<Result<std::string>(const AppHandle&, const shell::Invocation&)>;
using AsyncCommand = std::function<Task<Result<std::string>>(AppHandle, shell::Invocation)>;

struct CommandBodies {
  std::map<std::string, SyncCommand, std::less<>> sync;
  std::map<std::string, AsyncCommand, std::less<>> async;
};

// Registers a body; std::logic_error when the name is not in the table with that mode.
void register_sync_command(CommandBodies& bodies, std::string_view name, SyncCommand body);
void register_async_command(CommandBodies& bodies, std::string_view name, AsyncCommand body);

// The bodies kept in the host: get_view, set_theme, default_device.
void register_host_commands(CommandBodies& bodies);

// Dispatches one invocation; false (nothing replied) when it is not handled.
bool invoke_handler(const AppHandle& app, const CommandBodies& bodies, shell::Invocation invocation);

}  // namespace ostrel::desktop
