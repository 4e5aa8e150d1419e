// Runs a coroutine to its end on an event loop of its own, for tests that call the registry API,
// the tools or the dispatcher directly.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include "common/async.h"

template <class T>
T runAsync(Async<T> work) {
  boost::asio::io_context loop;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      loop, [&]() -> Async<void> { result.emplace(co_await std::move(work)); },
      [&](std::exception_ptr thrown) { failure = thrown; });
  loop.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void runAsync(Async<void> work) {
  boost::asio::io_context loop;
  std::exception_ptr failure;
  boost::asio::co_spawn(loop, std::move(work), [&](std::exception_ptr thrown) { failure = thrown; });
  loop.run();
  if (failure) std::rethrow_exception(failure);
}
