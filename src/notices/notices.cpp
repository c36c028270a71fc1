/*
 * Runs the periodic exchange with the server about this device and its notifications. A pass goes
 * from the configuration to the device list, then to the notifications after the stored mark, the
 * toasts and finally the new mark. The parsing and selection helpers work only on their arguments,
 * while the pass does the requests and the file access. Since the loop awaits each pass before
 * pausing, its passes do not overlap.
 */
#include "src/notices/notices.hpp"

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "api/api_client.hpp"
#include "api/endpoints.hpp"
#include "config/client_config.hpp"
#include "config/config_paths.hpp"
#include "runtime/select.hpp"
#include "src/lib/status_pipeline.hpp"
#include "src/lib/view.hpp"
#include "support/log.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace {

constexpr std::string_view kNoticesTarget = "ostrel_desktop_lib::notices";

// Keys kept in a sorted map (std::map: ascending byte order).
using Marks = nlohmann::json;

// Malformed text and valid JSON that is not an object both give none, so a damaged file counts as
// one without marks: notice_mark finds nothing and with_notice_mark starts from an empty object.
std::optional<Marks> parse_object(std::string_view text) {
  try {
    Marks j = Marks::parse(text);
    if (!j.is_object()) return std::nullopt;
    return j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> read_notices_file() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  std::ifstream in(path_join(*dir, "notices.json"), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::move(ss).str();
}

void log_failure(const Error& e) { log::debug(kNoticesTarget, "notifications : {}", e.full()); }

}  // namespace

// A question without a time gets 0, so it still counts as open.
std::optional<DeviceQuestion> device_question_in(const std::vector<DeviceInfo>& devices,
                                                 const std::string& device_id) {
  for (const auto& d : devices) {
    if (d.id == device_id && d.question && *d.question == "ask") return DeviceQuestion{d.id, d.question_at.value_or(0)};
  }
  return std::nullopt;
}

std::optional<std::int64_t> notice_mark(std::string_view notices_json, const std::string& instance_id) {
  auto marks = parse_object(notices_json);
  if (!marks) return std::nullopt;
  auto it = marks->find(instance_id);
  if (it == marks->end()) return std::nullopt;
  // The library also reports unsigned numbers as integers, hence the two branches.
  // 9223372036854775807 is accepted, one more gives none, and so does 12.0, which is parsed as a
  // float.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  return std::nullopt;
}

std::string with_notice_mark(std::optional<std::string_view> notices_json, const std::string& instance_id,
                             std::int64_t mark) {
  Marks marks = Marks::object();
  if (notices_json) {
    if (auto parsed = parse_object(*notices_json)) marks = std::move(*parsed);
  }
  marks[instance_id] = mark;
  // The replace handler substitutes invalid UTF-8 in the instance id; the default one would throw.
  return marks.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<Toast> toasts_for(const std::vector<Notification>& list, bool had_mark) {
  std::vector<Toast> out;
  if (!had_mark) return out;
  std::size_t unread = 0;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->read) continue;
    // Counting goes on past five because the summary needs the total: 8 unread give five toasts
    // and a summary for 3, while exactly 5 give no summary.
    if (++unread <= 5) out.push_back({it->title, it->body});
  }
  if (unread >= 6)
    out.push_back({"Ostrel", std::to_string(unread - 5) + " autres notifications : ouvrez l'explorateur pour les voir."});
  return out;
}

Task<void> notices_pass(AppHandle app) {
  // 1. Only when signed in.
  auto config = load_config();
  if (!config) co_return;
  // 2. The client.
  auto client = http_client(config->server, config->token);
  if (!client) {
    log_failure(client.error());
    co_return;
  }
  // 3-4. The device question, only from a device list that came back.
  auto devices = co_await get_devices(*client);
  // A refusal does not end the pass, so the notification request below can report the same session
  // again; on_refused_session acts once per session.
  if (!devices && is_refused_session(devices.error())) on_refused_session(app);
  // A list without an open question for this device clears the stored one, while a failed request
  // leaves it untouched.
  if (devices && config->device_id) set_pending_device(app, device_question_in(*devices, *config->device_id));
  // 5. The mark of this instance.
  std::optional<std::string> file = read_notices_file();
  std::optional<std::int64_t> mark;
  if (file) mark = notice_mark(*file, config->instance_id);
  // 6. The notifications after it.
  auto list = co_await get_notifications(*client, mark.value_or(0));
  if (!list) {
    if (is_refused_session(list.error())) on_refused_session(app);
    log_failure(list.error());
    co_return;
  }
  // 7. Nothing new: the file stays as it is.
  if (list->empty()) co_return;
  // 8. The new mark, from this list alone.
  std::int64_t newest = list->front().id;
  // The highest id is searched for, so the mark does not depend on the list's order.
  for (const auto& n : *list) newest = std::max(newest, n.id);
  // 9. Shown only once the instance has a mark.
  for (const auto& t : toasts_for(*list, mark.has_value())) notify_user(app, t.title, t.body);
  // 10. Written back with every other key kept.
  auto dir = config_dir();
  if (!dir) co_return;
  // Read again because the first read came before a network wait; marks written to the file
  // meanwhile are kept.
  std::optional<std::string> again = read_notices_file();
  std::optional<std::string_view> current;
  if (again) current = *again;
  (void)replace_private_file(path_join(*dir, "notices.json"), with_notice_mark(current, config->instance_id, newest));
}

Task<void> notices_pause(AppHandle app) { co_await sleep_for(*app->clock, kNoticesPeriod); }

Task<void> notices_loop(AppHandle app) {
  for (;;) {
    co_await notices_pass(app);
    co_await notices_pause(app);
  }
}

}  // namespace ostrel::desktop
