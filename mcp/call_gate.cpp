#include "mcp/call_gate.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <stop_token>

namespace mcp {

namespace asio = boost::asio;

// One call waiting for its turn. Its timer never expires on its own: whoever decides the wait
// (a leaving call, or the call's stop) cancels it on the waiter's loop.
struct CallGate::Waiter {
  explicit Waiter(asio::any_io_executor executor) : wake(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  enum class State { Waiting, Admitted, Stopped } state = State::Waiting;  // under the gate's mutex
};

CallGate::CallGate(std::size_t maxRunning, std::size_t maxWaiting)
    : maxRunning_(maxRunning), maxWaiting_(maxWaiting) {}

Async<CallGate::Entry> CallGate::enter(calls::Call& call) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (call.stopped()) co_return Entry::Stopped;
    if (running_ < maxRunning_ && waiting_.empty()) {
      ++running_;
      co_return Entry::Admitted;
    }
    if (waiting_.size() >= maxWaiting_) co_return Entry::Busy;
    waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiting_.push_back(waiter);
  }
  std::stop_callback onStop(call.stopToken(), [this, waiter] {
    {
      std::lock_guard lock(mutex_);
      if (waiter->state != Waiter::State::Waiting) return;
      waiter->state = Waiter::State::Stopped;
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), waiter));
    }
    asio::post(waiter->wake.get_executor(), [waiter] { waiter->wake.cancel(); });
  });
  // The wake-up is posted to this loop, whose one thread is here until the wait starts.
  boost::system::error_code ignored;
  co_await waiter->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  std::lock_guard lock(mutex_);
  co_return waiter->state == Waiter::State::Admitted ? Entry::Admitted : Entry::Stopped;
}

void CallGate::leave() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      --running_;
      return;
    }
    // The turn passes straight to the first waiter: running_ stays as it is.
    next = std::move(waiting_.front());
    waiting_.pop_front();
    next->state = Waiter::State::Admitted;
  }
  asio::post(next->wake.get_executor(), [next] { next->wake.cancel(); });
}

bool CallGate::full() const {
  std::lock_guard lock(mutex_);
  return running_ >= maxRunning_;
}

std::size_t CallGate::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t CallGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace mcp
