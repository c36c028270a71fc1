#include "src/account/permissions.hpp"

#include "json/json.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

PermissionState permission_probe() { return {}; }

Task<PermissionState> run_permission_probe(AppHandle app) {
  try {
    co_return co_await run_blocking(app->runtime->blocking(), permission_probe);
  } catch (const std::exception&) {
    co_return PermissionState{};
  }
}

std::string serialize_permissions(const PermissionState& state) {
  json::Writer w;
  w.begin_object();
  w.key("finder");
  state.finder ? w.boolean(*state.finder) : w.null();
  w.key("notifications");
  state.notifications ? w.boolean(*state.notifications) : w.null();
  w.end_object();
  return std::move(w).take();
}

Task<Result<std::string>> get_permissions(AppHandle app) {
  PermissionState state = co_await run_permission_probe(std::move(app));
  co_return serialize_permissions(state);
}

Task<Result<std::string>> open_permission(AppHandle app, std::string) {
  // No system page to open here: the state is read again, as get_permissions does.
  PermissionState state = co_await run_permission_probe(std::move(app));
  co_return serialize_permissions(state);
}

void register_permission_commands(CommandBodies& bodies) {
  register_async_command(bodies, "get_permissions", [](AppHandle app, shell::Invocation) -> Task<Result<std::string>> {
    co_return co_await get_permissions(std::move(app));
  });
  register_async_command(bodies, "open_permission", [](AppHandle app, shell::Invocation inv) -> Task<Result<std::string>> {
    auto what = inv.text("what");
    if (!what) co_return std::move(what).error();
    co_return co_await open_permission(std::move(app), std::move(*what));
  });
}

}  // namespace ostrel::desktop
