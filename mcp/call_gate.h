// How many long-running calls (tool calls, resource reads) run at once, and how many may wait for
// a turn; the rest are turned away at once, so that reading never stops and memory stays bounded.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "common/async.h"
#include "common/call.h"

namespace mcp {

// Thread contract: every member from any thread; enter() from a coroutine on an event loop, which
// is where the call resumes when its turn comes.
class CallGate {
 public:
  CallGate(std::size_t maxRunning, std::size_t maxWaiting);
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  enum class Entry { Admitted, Busy, Stopped };
  // Admitted: the call runs now and must leave() when done. Busy: the waiting room is full.
  // Stopped: the call was stopped before its turn came.
  Async<Entry> enter(calls::Call& call);
  void leave();

  // Every turn is taken: new calls wait or are turned away.
  bool full() const;
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  struct Waiter;
  const std::size_t maxRunning_;
  const std::size_t maxWaiting_;
  mutable std::mutex mutex_;
  std::size_t running_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace mcp
