// The process's HTTP layer: one libcurl-backed client shared by every registry request.
#pragma once

#include <chrono>
#include <mutex>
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
  // Whether its requests count in the registry request metrics (not for an OAuth issuer's keys).
  bool countedAsRegistry = true;
};

// The proxy for https URLs and the hosts that skip it ("" for none), from the environment.
struct ProxySettings {
  std::string httpsProxy;
  std::string noProxy;
};

// Sends each request on the event loop of the coroutine that awaits it: every io_context has its
// own libcurl multi handle (httpclient/transfer_loop.h), whose connections to a host stay open for
// reuse, at most limits::kMaxRegistryConnectionsPerHost of them; DNS answers and TLS sessions are
// kept per loop too. Redirects are followed (at most 10 in a row; from an https URL to https URLs
// only); compressed answers are decompressed; certificates are checked against the system trust
// store.
//
// The proxy comes from HTTPS_PROXY (else https_proxy) for https URLs, skipped for hosts in
// NO_PROXY (else no_proxy); the environment is read once, at this object's first request.
// Plain-http URLs never use a proxy.
//
// Thread contract: send from coroutines on any number of event loops at once; the options are
// fixed at construction.
class Client : public HttpSender {
 public:
  explicit Client(ClientOptions options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request without a body. Fails, with a text of the form `Get "URL": reason`, when
  // the URL does not parse or the exchange fails; any received status is a successful exchange.
  //
  // Bounded by `call`: nothing is sent once it was stopped or its deadline has passed, and a
  // transfer under way ends at once, its connection closed, when the call is stopped
  // (kCallDeadlineReason when stopped for its deadline, else kCancelledReason). One request takes
  // at most the options' requestLimit (60 s by default), less when the call's deadline comes first
  // (kCallDeadlineReason). A 200 answer's body, counted after decompression, may hold
  // limits::kMaxRegistryAnswerBytes; a longer one is not read further (kTooLargeReason).
  Async<Result<Response>> send(const calls::Call& call, std::string_view method, std::string url) override;

 private:
  const ClientOptions options_;
  std::once_flag proxyOnce_;
  ProxySettings proxy_;  // set once, under proxyOnce_
};

// The reasons, after `Get "URL": `, of a request stopped by its call's limits or its size.
inline constexpr std::string_view kCallDeadlineReason = "the call took longer than its 120 s deadline";
inline constexpr std::string_view kCancelledReason = "request cancelled";
inline constexpr std::string_view kTooLargeReason = "registry answer larger than 64 MiB";
static_assert(limits::kCallDeadline == std::chrono::seconds(120), "kCallDeadlineReason names the deadline");
static_assert(limits::kMaxRegistryAnswerBytes == std::size_t{64} << 20, "kTooLargeReason names the limit");

}  // namespace http
