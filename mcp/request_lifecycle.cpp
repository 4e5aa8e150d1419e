#include "mcp/request_lifecycle.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <new>
#include <optional>
#include <string>

#include "mcp/replies.h"
#include "mcp/routes.h"
#include "mcp/rpc_error.h"
#include "metrics/server_metrics.h"

namespace mcp {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kBusy = "server busy: {} calls in flight and {} waiting; try again later";
// JSON-RPC's range for server-defined errors; the request may simply be sent again.
constexpr int kServerBusy = -32000;
constexpr std::string_view kToolsCall = "tools/call";

// A turn from the gate, given back when the call is done; counted among the calls in flight.
struct Turn {
  explicit Turn(CallGate* taken) : gate(taken) {
    if (gate != nullptr) metrics::serverMetrics().callsInFlight.add();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    if (gate == nullptr) return;
    metrics::serverMetrics().callsInFlight.sub();
    gate->leave();
  }
  CallGate* gate;  // nullptr: no turn was taken
};

// A request's labels in the metrics: only the server's own method and tool names, so that no
// client can add series.
struct RequestLabels {
  std::string_view method;
  std::string tool;  // the tool's name for tools/call, else empty
};

// Nothing for a notification or a client's result, which are no requests.
std::optional<RequestLabels> requestLabels(const ProtocolServer& server, simdjson::dom::element message) {
  std::string_view method;
  if (message["id"].error() != simdjson::SUCCESS || message["method"].get(method) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  RequestLabels labels{knownMethodName(method).value_or(metrics::kOtherLabel), {}};
  if (labels.method == kToolsCall) {
    std::string_view name;
    const bool named = message["params"]["name"].get(name) == simdjson::SUCCESS;
    labels.tool = named && server.findTool(std::string(name)) ? name : metrics::kOtherLabel;
  }
  return labels;
}

metrics::Outcome outcomeOf(const calls::Call& call, const Dispatched& answer, bool busy) {
  if (busy) return metrics::Outcome::Busy;
  switch (call.stopReason()) {
    case calls::StopReason::Cancelled:
      return metrics::Outcome::Cancelled;
    case calls::StopReason::Deadline:
      return metrics::Outcome::Deadline;
    case calls::StopReason::Disconnected:
      return metrics::Outcome::Disconnected;
    case calls::StopReason::Shutdown:
      return metrics::Outcome::Shutdown;
    case calls::StopReason::None:
      break;
  }
  return answer.refusal != Refusal::None || call.failed ? metrics::Outcome::Error : metrics::Outcome::Ok;
}

}  // namespace

std::string busyReply(simdjson::dom::element message, const calls::Call& call, const CallGate& gate) {
  return errorReplyTo(message, kServerBusy, fmt::format(kBusy, gate.running(), gate.waiting()), call.id);
}

Async<Dispatched> serveMessage(const ServingContext& serving, std::shared_ptr<calls::Call> call,
                               simdjson::dom::element message, const MirroredHeaders* headers,
                               std::string_view messageText) {
  const calls::Clock::time_point arrived = calls::Clock::now();
  const RequestContext context{serving.server, serving.session, call.get(), messageText};
  const bool longRunning = longRunningRequestId(message).has_value();
  Dispatched answer;
  bool busy = false;
  try {
    if (!longRunning) {
      answer = co_await dispatch(context, message, headers);
    } else {
      // The deadline stops the call like any other stop, so its transfers end at once.
      asio::steady_timer deadline(co_await asio::this_coro::executor, call->deadline);
      deadline.async_wait([call](boost::system::error_code waited) {
        if (!waited) call->stop(calls::StopReason::Deadline);
      });
      const CallGate::Entry entry = co_await serving.gate->enter(*call);
      const bool admitted = entry == CallGate::Entry::Admitted;
      if (entry == CallGate::Entry::Busy) {
        busy = true;
        metrics::countRejection(metrics::Rejection::Busy);
        answer = Dispatched{busyReply(message, *call, *serving.gate), Era::Legacy, Refusal::None};
      } else if (admitted || call->stopReason() == calls::StopReason::Deadline) {
        // A call whose deadline passed while it waited is still answered: its handler fails at its
        // first registry request, with the deadline's text, and needs no turn for that.
        Turn turn{admitted ? serving.gate : nullptr};
        answer = co_await dispatch(context, message, headers);
      }
      deadline.cancel();
    }
  } catch (const std::bad_alloc&) {
    // An allocation failure fails only this message.
    call->failed = true;
    answer = Dispatched{errorReplyTo(message, code::kInternalError, kOutOfMemoryText, call->id), Era::Legacy,
                        Refusal::None};
  }
  const calls::StopReason stopped = call->stopReason();
  if (longRunning && !busy && stopped != calls::StopReason::None && stopped != calls::StopReason::Deadline) {
    answer.reply.reset();
  }
  if (std::optional<RequestLabels> labels = requestLabels(*serving.server, message)) {
    metrics::countRequest(labels->method, labels->tool, outcomeOf(*call, answer, busy),
                          calls::Clock::now() - arrived);
  }
  co_return answer;
}

}  // namespace mcp
