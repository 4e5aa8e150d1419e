#include "mcp/request_lifecycle.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <new>

#include "mcp/replies.h"
#include "mcp/rpc_error.h"

namespace mcp {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kBusy = "server busy: {} calls in flight and {} waiting; try again later";
// JSON-RPC's range for server-defined errors; the request may simply be sent again.
constexpr int kServerBusy = -32000;

}  // namespace

std::string busyReply(simdjson::dom::element message, const calls::Call& call, const CallGate& gate) {
  return errorReplyTo(message, kServerBusy, fmt::format(kBusy, gate.running(), gate.waiting()), call.id);
}

Async<Dispatched> serveMessage(const ServingContext& serving, std::shared_ptr<calls::Call> call,
                               simdjson::dom::element message, const MirroredHeaders* headers,
                               std::string_view messageText) {
  const RequestContext context{serving.server, serving.session, call.get(), messageText};
  const bool longRunning = longRunningRequestId(message).has_value();
  Dispatched answer;
  try {
    if (!longRunning) {
      answer = co_await dispatch(context, message, headers);
      co_return answer;
    }
    // The deadline stops the call like any other stop, so its transfers end at once.
    asio::steady_timer deadline(co_await asio::this_coro::executor, call->deadline);
    deadline.async_wait([call](boost::system::error_code waited) {
      if (!waited) call->stop(calls::StopReason::Deadline);
    });
    const CallGate::Entry entry = co_await serving.gate->enter(*call);
    if (entry == CallGate::Entry::Busy) {
      deadline.cancel();
      co_return Dispatched{busyReply(message, *call, *serving.gate), Era::Legacy, Refusal::None};
    }
    // A call whose deadline passed while it waited is still answered: its handler fails at its
    // first registry request, with the deadline's text, and needs no turn for that.
    const bool admitted = entry == CallGate::Entry::Admitted;
    if (!admitted && call->stopReason() != calls::StopReason::Deadline) co_return Dispatched{};
    struct Leave {
      CallGate* gate;
      ~Leave() {
        if (gate != nullptr) gate->leave();
      }
    } leave{admitted ? serving.gate : nullptr};
    answer = co_await dispatch(context, message, headers);
    deadline.cancel();
  } catch (const std::bad_alloc&) {
    // An allocation failure fails only this message.
    answer = Dispatched{errorReplyTo(message, code::kInternalError, kOutOfMemoryText, call->id), Era::Legacy,
                        Refusal::None};
  }
  const calls::StopReason stopped = call->stopReason();
  if (stopped != calls::StopReason::None && stopped != calls::StopReason::Deadline) answer.reply.reset();
  co_return answer;
}

}  // namespace mcp
