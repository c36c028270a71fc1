// Test support for the power watch: a host handle whose engines are threads
// reading the real message channels the host keeps in `engine_senders`.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "src/lib/host.hpp"
#include "src/power/power_watch.hpp"

namespace power_test {

using namespace ostrel;
using namespace ostrel::desktop;
using namespace std::chrono_literals;

// How an engine treats a Suspend.
enum class Answer { AtOnce, Never, DropsIt };

// One engine: its sender kept by the host under `folder`, its messages taken
// on a thread of its own and recorded as "Suspend", "Resume", "Locked(true)".
// A silent engine (Never) keeps every Suspend, reply channel included, unanswered.
class ThreadEngine {
 public:
  ThreadEngine(AppHandle app, std::string folder, Answer answer = Answer::AtOnce)
      : app_(std::move(app)), folder_(std::move(folder)), answer_(answer) {
    auto [tx, rx] = make_channel<EngineMsg>();
    app_->host.engine_senders.lock()->insert_or_assign(folder_, std::move(tx));
    thread_ = std::thread([this, rx = std::move(rx)]() mutable { run(rx); });
  }
  // The host drops the sender (as a stop of the engines does), which ends the thread.
  ~ThreadEngine() {
    app_->host.engine_senders.lock()->erase(folder_);
    thread_.join();
  }
  ThreadEngine(const ThreadEngine&) = delete;
  ThreadEngine& operator=(const ThreadEngine&) = delete;

  std::vector<std::string> got() const {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  void run(EngineReceiver& rx) {
    while (auto m = rx.blocking_recv()) {
      // Recorded before it is answered: a test that saw the answer sees the record.
      {
        std::lock_guard lk(mu_);
        got_.push_back(name_of(*m));
      }
      auto* suspend = std::get_if<EngineMsg::Suspend>(&m->msg);
      if (!suspend) continue;
      if (answer_ == Answer::AtOnce) suspend->reply.send(Unit{});
      if (answer_ == Answer::Never) kept_.push_back(std::move(*m));
    }
  }

  static std::string name_of(const EngineMsg& m) {
    if (std::holds_alternative<EngineMsg::Suspend>(m.msg)) return "Suspend";
    if (std::holds_alternative<EngineMsg::Resume>(m.msg)) return "Resume";
    if (auto* l = std::get_if<EngineMsg::Locked>(&m.msg)) return l->locked ? "Locked(true)" : "Locked(false)";
    return "other";
  }

  AppHandle app_;
  std::string folder_;
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<std::string> got_;
  std::vector<EngineMsg> kept_;  // engine thread only
  std::thread thread_;
};

// An engine that has ended: the host still holds its sender.
inline void add_ended_engine(const AppHandle& app, const std::string& folder) {
  auto [tx, rx] = make_channel<EngineMsg>();
  app->host.engine_senders.lock()->insert_or_assign(folder, std::move(tx));
}

// Waits (without asserting on time) until `cond` holds; false after a long while.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// The callback run on a thread of its own, as the system runs it.
inline std::future<std::uint32_t> deliver(const AppHandle& app, std::uint32_t event_type) {
  return std::async(std::launch::async, [app, event_type] { return on_power_event(app, event_type); });
}

inline bool finished(std::future<std::uint32_t>& f, std::chrono::milliseconds within = 0ms) {
  return f.wait_for(within) == std::future_status::ready;
}

}  // namespace power_test
