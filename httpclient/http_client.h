// The process's HTTP layer: one libcurl-backed client shared by every registry request.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/limits.h"
#include "common/result.h"
#include "httpclient/http_sender.h"

namespace http {

struct ClientOptions {
  // Trust only the certificates in this PEM file instead of the system trust store (tests).
  std::string caFile{};
  // Time to connect, and one request's whole time (shorter ones let tests see them run out).
  std::chrono::milliseconds connectLimit = limits::kRegistryConnectLimit;
  std::chrono::milliseconds requestLimit = limits::kRegistryRequestLimit;
};

// Safe to use from several threads at once: each transfer runs on its caller's thread with an
// easy handle of its own, taken from a pool that keeps limits::kMaxIdleRegistryHandles idle ones
// with their kept-alive connections; DNS answers and TLS sessions are shared under locks.
// Redirects are followed (at most 10 in a row; from an https URL to https URLs only);
// compressed answers are decompressed; certificates are checked against the system trust store.
//
// The proxy comes from HTTPS_PROXY (else https_proxy) for https URLs, skipped for hosts in
// NO_PROXY (else no_proxy); the environment is read once, at this object's first request.
// Plain-http URLs never use a proxy.
class Client : public HttpSender {
 public:
  explicit Client(ClientOptions options);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request without a body. Fails, with a text of the form `Get "URL": reason`, when
  // the URL does not parse or the exchange fails; any received status is a successful exchange.
  //
  // Bounded by the calling thread's call (calls::currentCall()): nothing is sent once its deadline
  // has passed or its cancellation was requested, and a transfer under way stops when either
  // happens (kCallDeadlineReason, kCancelledReason). One request takes at most the options'
  // requestLimit (60 s by default), less when the call's deadline comes first. A 200 answer's
  // body, counted after decompression, may hold limits::kMaxRegistryAnswerBytes; a longer one is
  // not read further (kTooLargeReason).
  Result<Response> send(std::string_view method, std::string_view url) override;

  // How many idle handles (each with its live connections) are kept for reuse; a server that
  // makes many requests at once keeps one per request in flight. Safe to call at any time.
  void setMaxIdleHandles(size_t count);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The reasons, after `Get "URL": `, of a request stopped by its call's limits or its size.
inline constexpr std::string_view kCallDeadlineReason = "the call took longer than its 120 s deadline";
inline constexpr std::string_view kCancelledReason = "request cancelled";
inline constexpr std::string_view kTooLargeReason = "registry answer larger than 64 MiB";
static_assert(limits::kCallDeadline == std::chrono::seconds(120), "kCallDeadlineReason names the deadline");
static_assert(limits::kMaxRegistryAnswerBytes == std::size_t{64} << 20, "kTooLargeReason names the limit");

}  // namespace http
