/*
 * Asks the signed-in account's server for its figures and turns the reply into JSON text. The
 * registered command body calls get_server_info, which reads the stored configuration, builds a
 * client from its address and token, awaits the one request and hands the record to
 * server_info_json. A failure at one of these steps ends the command with an error text and no
 * JSON.
 */
#include "src/account/server_info.hpp"

#include "api/api_client.hpp"
#include "api/endpoints.hpp"
#include "config/client_config.hpp"
#include "json/json.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

std::string server_info_json(const ServerInfo& info) {
  json::Writer w;
  w.begin_object();
  w.key("login").string(info.login);
  w.key("display_name").optional_string(info.display_name);
  w.key("role").string(info.role);
  w.key("version").string(info.version);
  w.key("used_bytes").i64(info.used_bytes);
  w.key("quota_bytes").optional_i64(info.quota_bytes);
  w.key("trash_bytes").i64(info.trash_bytes);
  w.key("server");
  // The nested record is optional as a whole: without it the key written above still needs a
  // value, so null completes the pair. used_bytes and trash_bytes inside come from s, not from
  // info, though the key names are the same.
  if (info.server) {
    const ServerDetails& s = *info.server;
    w.begin_object();
    w.key("uptime_secs").i64(s.uptime_secs);
    w.key("disk_total_bytes").optional_i64(s.disk_total_bytes);
    w.key("disk_free_bytes").optional_i64(s.disk_free_bytes);
    w.key("users_active").i64(s.users_active);
    w.key("users_total").i64(s.users_total);
    w.key("devices").i64(s.devices);
    w.key("devices_alert").i64(s.devices_alert);
    w.key("used_bytes").i64(s.used_bytes);
    w.key("trash_bytes").i64(s.trash_bytes);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
  return std::move(w).take();
}

Task<Result<std::string>> get_server_info(AppHandle) {
  auto config = load_config();
  if (!config) co_return Error("ce poste n'est pas connecté");
  auto client = http_client(config->server, config->token);
  if (!client) co_return Error(client.error().message());
  // client lives in the coroutine's frame, so the reference handed to the call stays valid while
  // this one is suspended.
  auto info = co_await get_server_info_call(*client);
  if (!info) co_return Error(info.error().message());
  co_return server_info_json(*info);
}

void register_server_info_command(CommandBodies& bodies) {
  register_async_command(bodies, "get_server_info", [](AppHandle app, shell::Invocation) -> Task<Result<std::string>> {
    co_return co_await get_server_info(std::move(app));
  });
}

}  // namespace ostrel::desktop
