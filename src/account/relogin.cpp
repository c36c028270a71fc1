#include "src/account/relogin.hpp"

#include "config/client_config.hpp"
#include "src/account/sign_in.hpp"
#include "src/lib/engines.hpp"
#include "support/log.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

Task<void> auto_relogin(AppHandle app, std::string server, std::string login, std::string device,
                        std::string password) {
  auto lane = co_await app->host.change_lane.lock();
  ServerBudget budget(*app->clock);
  auto config = co_await server_sign_in(normalize_server(server), std::move(login), std::move(password),
                                        std::move(device), budget);
  if (!config) {
    log::warn(kLogTarget, "reconnexion automatique impossible : {}", config.error().message());
    show_main_window(app);
    co_return;
  }
  log::info(kLogTarget, "reconnexion automatique réussie");
  co_await start_engines(app);
}

}  // namespace ostrel::desktop
