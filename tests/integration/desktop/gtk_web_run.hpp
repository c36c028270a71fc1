// A run of the window `web` for a test: the desktop on a runtime of its own,
// signed in as the configuration saved says, its shell (gtk_web_shell.hpp),
// and what the pages tell the test: each report a page makes through the
// command `sync_now` (its arguments, a JSON object), kept in order. Also a
// wait for a sign that asks again and again, with a hang guard of its own.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtk_test.hpp"
#include "gtk_web_shell.hpp"
#include "src/desktop/web_window.hpp"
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

// The desktop and its shell, the window `web` opening on the granted page
// "/files/"; torn down in the order the shell needs.
class WebWindowRun {
 public:
  WebWindowRun() {
    ostrel::desktop::register_host_commands(*bodies_);
    reports.listen(*bodies_);
  }
  ~WebWindowRun() { stop(); }

  // Ends the runtime and lets go of the shell, once the shell has run; once.
  void stop() {
    if (std::exchange(stopped_, true)) return;
    runtime_.stop();
    if (shell_) ostrel::desktop::unmanage(*shell_);
  }

  // The shell; none (and a line on stderr) when it cannot start.
  ostrel::shell::GtkApp* start(int argc, char** argv) {
    shell_ = web_shell(app_, bodies_, argc, argv);
    return shell_.get();
  }

  // The window `web` once its first page reported that it shows; none after the hang guard.
  std::shared_ptr<ostrel::shell::Window> opened_window() {
    std::shared_ptr<ostrel::shell::Window> w;
    const bool opened =
        wait_for_sign([&] { return (w = shell_->window(ostrel::desktop::kWebLabel)) && reports.shown(""); });
    return opened ? w : nullptr;
  }

  // Runs the shell while `steps`, on a thread of their own, drive it and end
  // it (a shell still running after a long while is ended: a hang guard);
  // then stops.
  void run_with(const std::function<void()>& steps) {
    std::thread driver(steps);
    const int code = run_guarded(*shell_, std::chrono::seconds(170));
    driver.join();
    check(code == 0, "the shell ended normally");
    stop();
  }

  PageReports reports;

 private:
  ostrel::Runtime runtime_{2, 1};
  ostrel::RealClock clock_{runtime_.io()};
  ostrel::desktop::AppHandle app_ = ostrel::desktop::make_desktop(runtime_, clock_);
  std::shared_ptr<ostrel::desktop::CommandBodies> bodies_ = std::make_shared<ostrel::desktop::CommandBodies>();
  std::unique_ptr<ostrel::shell::GtkApp> shell_;
  bool stopped_ = false;
};

}  // namespace gtk_test
