// Waits that give way to the engine's stop request.
//
// unless_stopped(stop, task) runs the task until it completes or the stop
// token is cancelled, whichever comes first. When the stop wins, the task is
// cancelled at the wait it is in (an HTTP transfer in flight is abandoned; a
// blocking job runs to its end first, see runtime/runtime.hpp) and the result
// is none. Without a token the task simply runs to its end.
//
// bounded_after_stop(stop, clock, limit, task) is the gentler form for what is
// worth finishing, such as a heartbeat: the task may go on for `limit` after
// the stop request (counted from the request, or from the call when the
// request came earlier) before it is cancelled the same way.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <utility>
#include <variant>

#include "runtime/cancel.hpp"
#include "runtime/select.hpp"

namespace ostrel {

template <class T>
Task<std::optional<T>> unless_stopped(std::optional<CancelToken> stop, Task<T> task) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!stop) {
    T done = co_await std::move(task);
    co_return std::optional<T>(std::move(done));
  }
  if (stop->cancelled()) co_return std::nullopt;
  auto stopped = stop->wait();
  auto outcome = co_await (std::move(task) || std::move(stopped));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(outcome)));
}

// Completes `limit` after the token is cancelled.
inline Task<void> limit_after_stop(CancelToken stop, const Clock& clock, Duration limit) {
  co_await stop.wait();
  co_await sleep_for(clock, limit);
}

template <class T>
Task<std::optional<T>> bounded_after_stop(std::optional<CancelToken> stop, const Clock& clock, Duration limit,
                                          Task<T> task) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!stop) {
    T done = co_await std::move(task);
    co_return std::optional<T>(std::move(done));
  }
  auto grace = limit_after_stop(*stop, clock, limit);
  auto outcome = co_await (std::move(task) || std::move(grace));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(outcome)));
}

}  // namespace ostrel
