#include "src/account/sign_out.hpp"

#include "api/api_client.hpp"
#include "api/endpoints.hpp"
#include "config/client_config.hpp"
#include "config/config_paths.hpp"
#include "src/account/account_lines.hpp"
#include "src/lib/engines.hpp"
#include "src/lib/server_budget.hpp"
#include "src/lib/status_pipeline.hpp"
#include "src/lib/view.hpp"
#include "src/remember/prefs.hpp"
#include "src/remember/saved_password.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

Task<Result<std::string>> logout(AppHandle app) {
  // No command starts the engines again, or writes client.json, until the end.
  auto lane = co_await app->host.change_lane.lock();
  ServerBudget budget(*app->clock);
  // 1. No engine writes after this point.
  co_await stop_engines(app);
  // 2. The server is told; whatever it answers is dropped, and a server that
  // does not answer in time is left behind (the sign-out goes on, as when
  // the server is down).
  if (auto config = load_config()) {
    if (auto client = http_client(config->server, config->token)) {
      (void)co_await budget.within(logout_call(*client));
    }
  }
  // 3. The configuration kept aside, without its token.
  if (auto config = load_config()) {
    auto dir = config_dir();
    if (!dir) co_return Error(dir.error().message());
    ClientConfig kept = std::move(*config);
    kept.token.clear();
    auto text = config_to_json(kept);
    if (!text) co_return Error(text.error().message());
    (void)write_logged_out_config(kept);
  }
  // 4. The active configuration removed.
  if (Status s = delete_config_files(); !s) co_return Error(s.error().message());
  // 5. The saved password forgotten; login.json stays.
  Prefs prefs = app->services.load_login_prefs();
  delete_saved_password(prefs.server, prefs.login);
  // 6-8. Tray, account lines, reply.
  on_status_change(app, std::nullopt);
  co_await refresh_account(app);
  co_return view_to_json(build_snapshot(app));
}

void register_logout_command(CommandBodies& bodies) {
  register_async_command(bodies, "logout", [](AppHandle app, shell::Invocation) -> Task<Result<std::string>> {
    co_return co_await logout(std::move(app));
  });
}

}  // namespace ostrel::desktop
