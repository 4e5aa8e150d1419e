// One request being served: its id, its era, its deadline, whether and why it was stopped, where
// its notifications go and which of its log entries its client asked for. The transport that
// receives a request makes it, the dispatcher fills in the era and the log capture, and every layer
// below takes it as a parameter; nothing about a request is kept per thread.
// Thread contract: the fields are set before the call is handed on and only read after (but
// `failed`, set and read on the call's own loop); stop() and the stop queries from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

namespace logging {
class RequestLog;
}

namespace calls {

using Clock = std::chrono::steady_clock;

// Legacy: negotiated with initialize; Modern: the stateless 2026-07-28 revision (mcp/revision.h).
enum class Era { Legacy, Modern };

// Why a call was stopped; only the first stop counts.
enum class StopReason { None, Cancelled, Deadline, Disconnected, Shutdown };

class Call {
 public:
  Call() = default;
  explicit Call(std::string requestId, Clock::time_point callDeadline = Clock::time_point::max())
      : id(std::move(requestId)), deadline(callDeadline) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  std::string id;  // the request's id as JSON text; "" for a notification or outside any request
  Era era = Era::Legacy;
  Clock::time_point deadline = Clock::time_point::max();  // past it no further registry request is made
  // Sends one server notification line to the request's client (stdio: the output; HTTP: the
  // request's own event stream); empty when the transport has nowhere to send one.
  std::function<void(std::string line)> notify;
  logging::RequestLog* log = nullptr;  // collects the call's log entries for its client; nullptr: none
  // Its answer reports a failure: a method's error reply, or a tool result with isError (counted
  // in the metrics like an error reply).
  bool failed = false;

  // Stops the call: its transfers are aborted and no further one is made. Stop callbacks registered
  // on stopToken() run on the calling thread.
  void stop(StopReason reason);
  bool stopped() const { return reason_.load(std::memory_order_acquire) != StopReason::None; }
  StopReason stopReason() const { return reason_.load(std::memory_order_acquire); }
  std::stop_token stopToken() const { return source_.get_token(); }
  bool modern() const { return era == Era::Modern; }

 private:
  std::stop_source source_;
  std::atomic<StopReason> reason_{StopReason::None};
};

}  // namespace calls
