// Runs one coroutine to its end on a private io_context (for tests).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <utility>

namespace ostrel::testing {

template <class T>
T run_co(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(aw)); }, boost::asio::detached);
  io.run();
  return std::move(*out);
}

}  // namespace ostrel::testing
