// What bounds the call a thread works for: the client's cancellation and the call's overall deadline,
// and where its log entries go when its client asked for them. The session sets them around each
// request's handling; the HTTP layer, the registry routines and the logger read them. Thread
// contract: each thread sees only its own; a call that starts threads hands its limits on with
// another CallScope.
#pragma once

#include <chrono>
#include <stop_token>

namespace logging {
class RequestLog;
}

namespace calls {

using Clock = std::chrono::steady_clock;

struct CallLimits {
  std::stop_token cancel;                                 // stopped when the client cancels the request
  Clock::time_point deadline = Clock::time_point::max();  // past it no further registry request is made
  logging::RequestLog* log = nullptr;  // collects the call's log entries for its client; nullptr: none
};

// The current thread's call; outside any call, limits that never stop.
const CallLimits& currentCall();

// Makes a copy of `limits` the current thread's call while the scope lives; scopes nest.
class CallScope {
 public:
  explicit CallScope(CallLimits limits);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  CallLimits limits_;
  const CallLimits* previous_;
};

}  // namespace calls
