// The process's HTTP layer: one libcurl-backed client shared by every registry request.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace http {

struct Response {
  int statusCode = 0;
  std::string status;  // as received after the protocol name, e.g. "404 Not Found"
  std::string body;    // kept for 200 answers only
};

// Safe to use from several threads at once. Connections, DNS answers and TLS sessions are
// shared between requests; redirects are followed (at most 10 in a row); compressed answers
// are decompressed; certificates are checked against the system trust store.
//
// The proxy comes from HTTPS_PROXY (else https_proxy) for https URLs, skipped for hosts in
// NO_PROXY (else no_proxy); the environment is read once, at this object's first request.
// Plain-http URLs never use a proxy.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request without a body. Fails, with a text of the form `Get "URL": reason`, when
  // the URL does not parse or the exchange fails; any received status is a successful exchange.
  Result<Response> send(std::string_view method, std::string_view url);

  // How many idle handles (each with its live connections) are kept for reuse; a server that
  // makes many requests at once keeps one per request in flight. Safe to call at any time.
  void setMaxIdleHandles(size_t count);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The IANA reason phrase of `code`, or "" for an unregistered code.
std::string_view standardReasonPhrase(int code);

}  // namespace http
