// The permission probes of the settings page: the file manager's status
// badges (`finder`) and desktop notifications (`notifications`). This system
// probes neither: both are undetermined (null), and no system page is opened.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "src/lib/commands.hpp"
#include "src/lib/host.hpp"

namespace ostrel::desktop {

// `finder`, then `notifications`.
struct PermissionState {
  std::optional<bool> finder;
  std::optional<bool> notifications;
};

PermissionState permission_probe();
// The probe on the blocking pool; both undetermined when it fails.
Task<PermissionState> run_permission_probe(AppHandle app);
std::string serialize_permissions(const PermissionState& state);

Task<Result<std::string>> get_permissions(AppHandle app);
Task<Result<std::string>> open_permission(AppHandle app, std::string what);

void register_permission_commands(CommandBodies& bodies);

}  // namespace ostrel::desktop
