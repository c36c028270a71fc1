// What the pages of a test of the window `web` tell the test: each report a
// page makes through the command `sync_now` (its arguments, a JSON object),
// kept in order, and a wait for a sign that asks again and again, with a
// hang guard of its own.
#pragma once

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/lib/commands.hpp"

namespace gtk_test {

// Waits for `pred`, asking again every 20 ms; false after a long while (a hang guard).
template <class F>
bool wait_for_sign(F pred) {
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

class PageReports {
 public:
  using ojson = nlohmann::ordered_json;

  // Makes `sync_now` the pages' way to report to this test.
  void listen(ostrel::desktop::CommandBodies& bodies) {
    using namespace ostrel::desktop;
    register_async_command(bodies, "sync_now",
                           [this](AppHandle, ostrel::shell::Invocation inv) -> ostrel::Task<ostrel::Result<std::string>> {
                             add(ojson::parse(inv.args_json(), nullptr, false));
                             co_return std::string("null");
                           });
  }

  void add(ojson r) {
    std::lock_guard lock(mu_);
    if (r.is_object()) all_.push_back(std::move(r));
  }

  // The first report from `who` whose `key` is `value` (any, when no key is given).
  std::optional<ojson> first(const std::string& who, const std::string& key = "", const std::string& value = "") const {
    std::lock_guard lock(mu_);
    for (const auto& r : all_) {
      if (r.value("who", "") != who) continue;
      if (key.empty() || (r.contains(key) && r[key].is_string() && r[key].get<std::string>() == value)) return r;
    }
    return std::nullopt;
  }

  // Whether the page whose address ends with the query `search` reported that it showed.
  bool shown(const std::string& search) const { return first("shown", "page", search).has_value(); }

 private:
  mutable std::mutex mu_;
  std::vector<ojson> all_;
};

}  // namespace gtk_test
