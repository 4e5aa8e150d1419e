// Coroutines of the MCP layer run on an event loop the test owns, so that it can start several
// side by side, act between them and see where each one stands; and a wait like that of a call
// hung on the registry.
//
//   boost::asio::io_context loop;
//   auto entry = mcptest::start(loop, gate.enter(call));
//   mcptest::settle(loop);  // everything ready has run: the call waits, or has its turn
//   call.stop(calls::StopReason::Cancelled);
//   mcptest::settle(loop);
//   EXPECT_EQ(*entry, mcp::CallGate::Entry::Stopped);
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "common/async.h"
#include "common/call.h"

namespace mcptest {

namespace detail {

template <class T>
Async<void> fill(std::shared_ptr<std::optional<T>> slot, Async<T> work) {
  slot->emplace(co_await std::move(work));
}

}  // namespace detail

// Starts `work` on `loop` (it runs once the loop does); the slot holds its value when it has ended.
// An exception escaping `work` comes out of the call that runs the loop.
template <class T>
std::shared_ptr<std::optional<T>> start(boost::asio::io_context& loop, Async<T> work) {
  auto slot = std::make_shared<std::optional<T>>();
  boost::asio::co_spawn(loop, detail::fill(slot, std::move(work)), [](std::exception_ptr thrown) {
    if (thrown) std::rethrow_exception(thrown);
  });
  return slot;
}

// Runs whatever is ready on `loop`, and what that makes ready, without waiting for any timer.
inline void settle(boost::asio::io_context& loop) {
  loop.restart();
  loop.poll();
}

// Runs `loop` until `done` holds or `limit` has passed; whether `done` held.
inline bool runUntil(boost::asio::io_context& loop, std::chrono::milliseconds limit,
                     const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    loop.restart();
    loop.run_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Runs `work` on `loop` to its end, for at most `limit`; nothing when it had not ended by then.
template <class T>
std::optional<T> runOn(boost::asio::io_context& loop, Async<T> work,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::shared_ptr<std::optional<T>> slot = start(loop, std::move(work));
  runUntil(loop, limit, [&] { return slot->has_value(); });
  return std::move(*slot);
}

// Waits, as a call hung on an unanswering registry does, until `call` is stopped (from any
// thread); then why it was.
inline Async<calls::StopReason> stopOf(const calls::Call& call) {
  namespace asio = boost::asio;
  asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  // The stop may come from another thread: the wake-up is handed to this coroutine's loop.
  std::stop_callback onStop(call.stopToken(),
                            [&wake] { asio::post(wake.get_executor(), [&wake] { wake.cancel(); }); });
  boost::system::error_code ignored;
  co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_return call.stopReason();
}

}  // namespace mcptest
