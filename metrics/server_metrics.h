// The server's own metrics, in the process's registry: its requests and their outcomes, the
// requests and connections it turned away, its connections and calls, and its registry requests.
// Each event is counted where it is decided, through the functions below.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

#include "metrics/registry.h"

namespace metrics {

using Duration = std::chrono::steady_clock::duration;

// How a request ended: answered (ok, or an error reply or a tool result with isError), turned
// away for lack of a turn, or stopped before its answer for the call's reason.
enum class Outcome { Ok, Error, Busy, Cancelled, Deadline, Disconnected, Shutdown };

// Why a request or a connection was turned away before it was served.
enum class Rejection {
  Auth,                // no or a wrong bearer token
  Origin,              // an Origin not allowed
  Host,                // a Host that is not a loopback name (DNS rebinding)
  Method,              // an HTTP method the path does not take
  Accept,              // an Accept without application/json
  ContentType,         // a body that is not application/json
  Busy,                // every call's turn taken and the waiting room full
  TooManyConnections,  // every connection slot held
  TooManyFromAddress,  // the client address's share of the slots held
  Displaced,           // a connection not yet let in, closed to make room for a new one
  HeadersTooLarge,
  BodyTooLarge,
  Malformed,     // not readable as HTTP
  Framing,       // a body that a proxy could frame differently
  MemoryBudget,  // the request bytes held would pass the server's budget
  ShuttingDown,
};
inline constexpr std::size_t kRejectionCount = static_cast<std::size_t>(Rejection::ShuttingDown) + 1;

// What a lookup in the cache of registry answers found: a kept answer, none (the registry was
// asked), or a cache that failed (the registry was asked without it).
enum class CacheLookup { Hit, Miss, Error };

// The label value of a method or tool that is not one of the server's (never the client's text).
inline constexpr std::string_view kOtherLabel = "other";

// Thread contract: made at the first call of serverMetrics(), then updated from any thread.
struct ServerMetrics {
  ServerMetrics();
  Family<Counter>& requests;           // method, tool, outcome
  Family<Histogram>& requestDuration;  // method
  Gauge& callsInFlight;
  Gauge& openConnections;
  Family<Counter>& rejectedFamily;
  std::array<Counter*, kRejectionCount> rejected;  // by Rejection, every one shown from the start
  Family<Counter>& registryRequests;               // status
  Histogram& registryDuration;
  std::array<Counter*, 3> cacheLookups;  // by CacheLookup
};

// Registered in Registry::process() with the process metrics at the first call.
ServerMetrics& serverMetrics();

// One request: `method` and `tool` are the server's own names or kOtherLabel; `tool` is empty
// for any method but tools/call.
void countRequest(std::string_view method, std::string_view tool, Outcome outcome, Duration took);
void countRejection(Rejection why);
// A registry request that got an answer with `statusCode`, counted by its class (2xx, 4xx, ...).
void countRegistryAnswer(int statusCode, Duration took);
// A registry request that got no answer: it failed, or it was aborted because its call stopped.
void countRegistryFailure(bool cancelled, Duration took);
void countCacheLookup(CacheLookup found);

}  // namespace metrics
