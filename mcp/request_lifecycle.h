// The one way a transport has a parsed message served: the quick methods at once, whatever the
// load; tool calls and resource reads after a turn from the gate and under their deadline. The
// transport frames messages, makes each request's call (id, deadline, notification sink) and
// writes what comes back.
#pragma once

#include <simdjson.h>

#include <memory>

#include "common/async.h"
#include "common/call.h"
#include "mcp/call_gate.h"
#include "mcp/dispatcher.h"
#include "mcp/header_check.h"
#include "mcp/server.h"

namespace mcp {

// What a transport serves with. Thread contract: the pointers stay valid while any call is served.
struct ServingContext {
  ProtocolServer* server = nullptr;
  SessionRecord* session = nullptr;  // nullptr over HTTP: every request stands alone
  CallGate* gate = nullptr;
};

// Serves `message` for `call`. A call stopped for any reason but its deadline gets no reply
// (its client cancelled it, went away, or the server is stopping). The message's document must
// outlive the coroutine.
// `messageText`, when given, is the message's text, which the transport holds while a notification
// is handled (a cancellation names its request by the text of its id).
Async<Dispatched> serveMessage(const ServingContext& serving, std::shared_ptr<calls::Call> call,
                               simdjson::dom::element message, const MirroredHeaders* headers = nullptr,
                               std::string_view messageText = {});

// The reply to a long-running request that finds every turn taken and the waiting room full.
std::string busyReply(simdjson::dom::element message, const calls::Call& call, const CallGate& gate);

}  // namespace mcp
