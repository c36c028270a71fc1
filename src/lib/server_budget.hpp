// The time a command holding the change lane may spend waiting for the server.
//
// Every later change command waits in the lane behind the one that holds it,
// so a server that takes the connection and never answers, or answers a byte
// at a time, must not keep the lane. A holder awaits each request it makes
// through one ServerBudget, made once it holds the lane: all those waits
// together last at most kLaneServerLimit on the host's clock (the time of the
// local steps between them does not count). When the budget runs out, the
// request still awaited is abandoned (its transfer dropped) and its result is
// the error kServerSilent; a request asked of a spent budget gets that error
// at once and is never sent. The holder then ends as on any failure of that
// request, and releases the lane.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "runtime/clock.hpp"
#include "runtime/select.hpp"
#include "support/error.hpp"

namespace ostrel::desktop {

inline constexpr std::chrono::seconds kLaneServerLimit{30};
inline constexpr std::string_view kServerSilent = "le serveur ne répond pas";

class ServerBudget {
 public:
  explicit ServerBudget(const Clock& clock, Duration limit = kLaneServerLimit) : clock_(&clock), left_(limit) {}
  // No limit: requests are awaited as they come (callers outside the lane).
  static ServerBudget unlimited() { return ServerBudget(); }

  // The request's result, or kServerSilent when the budget ran out first.
  template <class T>
  Task<Result<T>> within(Task<Result<T>> request);
  // A task of several requests whose outcome is its own business (a refresh
  // of what is shown): true when it ended, false when it was abandoned.
  Task<bool> within(Task<void> task);

 private:
  ServerBudget() = default;
  // Races `task` against what is left: its result, or none once out of time.
  template <class V>
  Task<std::optional<V>> race(Task<V> task);

  const Clock* clock_ = nullptr;
  std::optional<Duration> left_;
};

template <class V>
Task<std::optional<V>> ServerBudget::race(Task<V> task) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!left_) co_return co_await std::move(task);
  if (*left_ <= Duration::zero()) co_return std::nullopt;
  const MonoTime start = clock_->now();
  auto out_of_time = sleep_until(*clock_, start + *left_);
  auto outcome = co_await (std::move(task) || std::move(out_of_time));
  const Duration spent = clock_->now() - start;
  left_ = outcome.index() == 0 && spent < *left_ ? *left_ - spent : Duration::zero();
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

template <class T>
Task<Result<T>> ServerBudget::within(Task<Result<T>> request) {
  auto done = co_await race(std::move(request));
  if (!done) co_return Error(std::string(kServerSilent));
  co_return std::move(*done);
}

inline Task<bool> ServerBudget::within(Task<void> task) {
  // Named before the co_await (GCC 12, see runtime/runtime.hpp).
  auto marked = [](Task<void> t) -> Task<bool> {
    co_await std::move(t);
    co_return true;
  };
  auto done = co_await race(marked(std::move(task)));
  co_return done.has_value();
}

}  // namespace ostrel::desktop
