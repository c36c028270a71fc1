// Blocking work whose failure is an error value, not an exception.
//
// run_blocking_result(pool, fn) is run_blocking(pool, fn) for the engine's
// workers: fn's result comes back as a Result (a Result or Status that fn
// returns is passed on as it is; a plain value is wrapped; nothing becomes
// Status), and an exception fn throws becomes background_failed(e). The
// cancellation of the waiting task (a boost::system::system_error) still
// unwinds it as an exception.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/system/system_error.hpp>

#include "runtime/runtime.hpp"
#include "support/error.hpp"

namespace ostrel {

// The error of a blocking job that threw: "background task failed", with the
// exception's text as its cause.
inline Error background_failed(const std::exception& e) { return Error("background task failed", Error(e.what())); }

namespace detail {
template <class R>
struct AsResult {
  using type = Result<R>;
};
template <class T>
struct AsResult<Result<T>> {
  using type = Result<T>;
};
template <>
struct AsResult<void> {
  using type = Status;
};
}  // namespace detail

// The Result a blocking function returning R is awaited as.
template <class R>
using BlockingResult = typename detail::AsResult<R>::type;

template <class F>
auto run_blocking_result(boost::asio::thread_pool& pool, F fn) -> Task<BlockingResult<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  std::optional<BlockingResult<R>> out;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await run_blocking(pool, std::move(fn));
      out.emplace();
    } else {
      out.emplace(co_await run_blocking(pool, std::move(fn)));
    }
  } catch (const boost::system::system_error&) {
    throw;
  } catch (const std::exception& e) {
    out.emplace(background_failed(e));
  }
  co_return std::move(*out);
}

}  // namespace ostrel
