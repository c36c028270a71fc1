#include "src/account/sign_in.hpp"

#include "api/api_client.hpp"
#include "api/endpoints.hpp"
#include "config/config_paths.hpp"
#include "config/folders.hpp"
#include "src/account/account_lines.hpp"
#include "src/account/server_address.hpp"
#include "src/account/wipe_report.hpp"
#include "src/lib/engines.hpp"
#include "src/lib/view.hpp"
#include "src/remember/prefs.hpp"
#include "src/remember/saved_password.hpp"
#include "support/log.hpp"
#include "text/unicode.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<ClientConfig> previous_config() {
  if (auto c = load_config()) return std::move(c).value();
  return load_logged_out_config();
}

}  // namespace

bool same_login_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

ClientConfig config_after_sign_in(const std::string& server, const std::string& device_name,
                                  const LoginResponse& reply, const std::optional<ClientConfig>& previous) {
  ClientConfig c;
  c.server = server;
  c.login = reply.user.login;
  c.token = reply.token;
  c.device_id = reply.device_id;
  c.instance_id = reply.instance_id;
  c.device_name = device_name;
  if (previous) {
    if (previous->instance_id == reply.instance_id && same_login_ignoring_ascii_case(previous->login, reply.user.login))
      c.folders = previous->folders;
    c.full_interval_secs = previous->full_interval_secs;
    c.paused_since = previous->paused_since;
    c.excludes = previous->excludes;
  } else {
    c.full_interval_secs = 300;
    c.paused_since.reset();
    c.excludes = default_excludes();
  }
  return c;
}

Task<Result<ClientConfig>> server_sign_in(std::string server, std::string login, std::string password,
                                          std::string device_name, ServerBudget& budget) {
  // C.1 The client, without token.
  server = normalize_server(server);
  auto client = http_client(server, std::nullopt);
  if (!client) co_return Error(client.error().message());
  // C.2-3 The previous configuration and the device id it lends.
  std::optional<ClientConfig> previous = previous_config();
  LoginRequest req;
  req.login = std::move(login);
  req.password = std::move(password);
  req.device_name = device_name;
  if (previous && previous->server == server && previous->device_id) req.device_id = previous->device_id;
  req.web = false;
  // C.4-6 The request and its reply.
  auto reply = co_await budget.within(login_call(*client, req));
  req.password.assign(req.password.size(), '\0');
  if (!reply) co_return Error(reply.error().message());
  // An earlier wipe of this device that the server has not taken yet is
  // reported first: its order would wipe again what this session brings back.
  if (Status settled = co_await settle_pending_wipe_report(server, *reply, budget); !settled)
    co_return Error(settled.error().message());
  // C.7-8 The new configuration, saved.
  ClientConfig config = config_after_sign_in(server, device_name, *reply, previous);
  if (Status saved = save_config(config); !saved) co_return Error(saved.error().message());
  co_return config;
}

Task<Result<std::string>> login(AppHandle app, std::string server, std::string login_text, std::string password,
                                std::string device, bool remember) {
  // The previous configuration read by the server step is the one replaced:
  // no other change runs until the engines are started on the new one.
  auto lane = co_await app->host.change_lane.lock();
  ServerBudget budget(*app->clock);
  // A. Inputs.
  std::string device_name(trim_white_space(device));
  if (device_name.empty()) device_name = read_device_name();
  auto completed = complete_server(trim_white_space(server));
  if (!completed) co_return Error(completed.error().message());
  const std::string address = normalize_server(*completed);
  const std::string user(trim_white_space(login_text));
  if (password.empty()) {
    auto saved = load_saved_password(address, user);
    if (!saved) co_return Error("mot de passe manquant");
    password = std::move(*saved);
  }
  // C. The server's sign-in and the new client.json.
  auto config = co_await server_sign_in(address, user, password, device_name, budget);
  if (!config) co_return std::move(config).error();
  // D.1 Remember, or forget.
  if (remember) {
    if (Status s = store_saved_password(address, user, password); !s)
      log::warn(kRememberTarget, "mot de passe non enregistré dans le coffre : {}", s.error().message());
    save_login_prefs(Prefs{address, user, device_name, true});
  } else {
    delete_saved_password(address, user);
    save_login_prefs(Prefs{"", "", "", false});
  }
  password.assign(password.size(), '\0');
  // D.2 Start with the session.
  (void)app->app().autostart().enable();
  // D.3-5 Engines, account lines, reply.
  co_await start_engines(app);
  (void)co_await budget.within(refresh_account(app));
  co_return view_to_json(build_snapshot(app));
}

void register_login_command(CommandBodies& bodies) {
  register_async_command(bodies, "login", [](AppHandle app, shell::Invocation inv) -> Task<Result<std::string>> {
    auto server = inv.text("server");
    if (!server) co_return std::move(server).error();
    auto user = inv.text("login");
    if (!user) co_return std::move(user).error();
    auto password = inv.text("password");
    if (!password) co_return std::move(password).error();
    auto device = inv.text("device");
    if (!device) co_return std::move(device).error();
    auto remember = inv.boolean("remember");
    if (!remember) co_return std::move(remember).error();
    co_return co_await login(std::move(app), std::move(*server), std::move(*user), std::move(*password),
                             std::move(*device), *remember);
  });
}

}  // namespace ostrel::desktop
