// What the registry code sends its requests through: http::Client in the program, an in-process
// fake in tests.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace http {

struct Response {
  int statusCode = 0;
  std::string status;  // as received after the protocol name, e.g. "404 Not Found"
  std::string body;    // kept for 200 answers only
};

// Thread contract: one sender serves every registry call, so send may run on several threads at once.
class HttpSender {
 public:
  virtual ~HttpSender() = default;
  // Sends one request without a body; any received status is a successful exchange.
  virtual Result<Response> send(std::string_view method, std::string_view url) = 0;
};

}  // namespace http
