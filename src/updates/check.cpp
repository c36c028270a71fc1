// The update check and the commands of the update steps.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "api/http.hpp"
#include "config/client_config.hpp"
#include "runtime/select.hpp"
#include "src/updates/updates.hpp"
#include "text/url.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables (a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace {

// Takes the place of the registered endpoint's own path in update_endpoints; scheme, host and port
// stay.
constexpr std::string_view kMakerManifestPath = "/updates/ostrel/latest.json";

}  // namespace

updates::UpdaterConfig registered_updater_config(const AppHandle& app) {
  const auto& plugins = app->app().context().config.plugins;
  auto it = plugins.find("updater");
  if (it == plugins.end()) throw std::logic_error("the updater plugin is not registered with the application");
  // The false turns parse exceptions off: malformed text gives a discarded value, which is not an
  // object, so endpoints and pubkey keep their defaults. A missing plugin entry, by contrast,
  // throws.
  nlohmann::json settings = nlohmann::json::parse(it->second, nullptr, false);
  updates::UpdaterConfig config;
  if (settings.is_object()) {
    if (auto e = settings.find("endpoints"); e != settings.end() && e->is_array()) {
      for (const auto& url : *e) {
        if (url.is_string()) config.endpoints.push_back(url.get<std::string>());
      }
    }
    if (auto k = settings.find("pubkey"); k != settings.end() && k->is_string()) config.pubkey = k->get<std::string>();
  }
  config.running_version = std::string(kAppVersion);
  return config;
}

Result<std::vector<std::string>> update_endpoints(const updates::UpdaterConfig& registered,
                                                  const std::optional<std::string>& server) {
  // The maker's update host is the one of the registered endpoint: one setting
  // names it.
  auto configured = parse_url(registered.endpoints.empty() ? std::string() : registered.endpoints.front());
  if (!configured) return std::move(configured).error();
  auto maker = parse_url(configured->scheme + "://" + configured->host_port() + std::string(kMakerManifestPath));
  if (!maker) return std::move(maker).error();
  std::vector<std::string> list{maker->href()};
  if (server) {
    // Trailing slashes are stripped so that the join has exactly one: a server path of /cloud//
    // gives /cloud/updates/latest.json.
    std::string base = *server;
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto own = parse_url(base + "/updates/latest.json");
    // A server address that cannot be parsed fails the whole call, the maker's entry included.
    if (!own) return std::move(own).error();
    list.push_back(own->href());
  }
  return list;
}

Task<Result<std::optional<updates::Release>>> find_update(AppHandle app) {
  updates::UpdaterConfig config = registered_updater_config(app);
  std::optional<std::string> server;
  // A configuration that does not load is no failure: server stays empty and the maker's manifest
  // is the only endpoint.
  if (auto loaded = load_config()) server = loaded->server;
  auto endpoints = update_endpoints(config, server);
  if (!endpoints) co_return std::move(endpoints).error();
  config.endpoints = std::move(*endpoints);
  auto client = make_http_client();
  if (!client) co_return std::move(client).error();
  auto updater = updates::Updater::build(std::move(config), std::move(*client));
  if (!updater) co_return std::move(updater).error();
  // A server that trickles its answer must not hold the update steps: the
  // check is abandoned at its deadline.
  using namespace boost::asio::experimental::awaitable_operators;
  // Neither awaitable starts before the co_await below. updater lives in this coroutine's frame
  // and so outlasts the check that uses it.
  auto asked = updater->check();
  auto deadline = sleep_for(*app->clock, kCheckDeadline);
  // The first to finish cancels the other. Index 0 is the check, whose result, error included, is
  // passed on; index 1 is the deadline.
  auto outcome = co_await (std::move(asked) || std::move(deadline));
  if (outcome.index() != 0) co_return Error(std::string(kCheckTooSlow));
  co_return std::move(std::get<0>(outcome));
}

Task<void> check_for_update(AppHandle app) {
  // A false return ends the call with nothing asked. Otherwise the outcomes below replace
  // "checking" with "error", "uptodate" or "available".
  if (!start_update_step(app, [](UpdateState& s) { s = whole_state("checking"); })) co_return;
  auto found = co_await find_update(app);
  if (!found) {
    const std::string message = "Vérification impossible : " + found.error().message();
    publish_update_state(app, [&](UpdateState& s) {
      s = whole_state("error");
      s.message = message;
    });
    co_return;
  }
  // Two layers again: the Result says whether the check worked, the optional inside it whether
  // there is a release.
  if (!*found) {
    publish_update_state(app, [](UpdateState& s) { s = whole_state("uptodate", std::string(kAppVersion)); });
    co_return;
  }
  const updates::Release& release = **found;
  {
    // Stored before "available" is published, because update_download takes its release from here.
    // Bytes of an earlier download go in the same lock section: update_install pairs
    // pending_update with downloaded_bytes and would otherwise install old bytes under the new
    // version.
    auto store = update_store().lock();
    store->pending_update = release;
    store->downloaded_bytes.reset();
  }
  publish_update_state(app, [&](UpdateState& s) { s = whole_state("available", release.version, release.notes); });
}

namespace {

Task<Result<std::string>> run_check(AppHandle app, shell::Invocation) {
  co_await check_for_update(app);
  // The reply is JSON text and says nothing of the outcome: a failed check answers null too and is
  // told through the published state.
  co_return std::string("null");
}

Task<Result<std::string>> run_check_answer_empty(AppHandle app, shell::Invocation) {
  co_await check_for_update(app);
  // The JSON empty string, two quote characters, where run_check answers null.
  co_return std::string("\"\"");
}

Task<Result<std::string>> run_download(AppHandle app, shell::Invocation) {
  // Returns at once when no release is pending or another step is busy; the reply is null then as
  // well.
  co_await update_download(app);
  co_return std::string("null");
}

Task<Result<std::string>> run_install(AppHandle app, shell::Invocation) {
  // Can take minutes: up to 60 waits of 5 seconds, 300 seconds in all, may pass before the
  // installer starts.
  co_await update_install(app);
  co_return std::string("null");
}

}  // namespace

void register_update_commands(CommandBodies& bodies) {
  // Synchronous because it merely turns a snapshot of the state into JSON, while the commands
  // below wait on the network, timers or the engines.
  register_sync_command(bodies, "update_state", [](const AppHandle&, const shell::Invocation&) -> Result<std::string> {
    return update_state_json(update_state_snapshot());
  });
  register_async_command(bodies, "update_check", run_check);
  register_async_command(bodies, "check_update", run_check_answer_empty);
  // Runs the check only: nothing is downloaded or installed from this command.
  register_async_command(bodies, "install_update", run_check_answer_empty);
  register_async_command(bodies, "update_download", run_download);
  register_async_command(bodies, "update_install", run_install);
}

}  // namespace ostrel::desktop
