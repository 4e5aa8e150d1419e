// What the registry code sends its requests through: http::Client in the program, an in-process
// fake in tests.
#pragma once

#include <string>
#include <string_view>

#include "common/async.h"
#include "common/call.h"
#include "common/result.h"

namespace http {

struct Response {
  int statusCode = 0;
  std::string status;        // as received after the protocol name, e.g. "404 Not Found"
  std::string body;          // kept for 200 answers only
  std::string cacheControl;  // the final answer's Cache-Control header(s), joined with ", "
};

// Thread contract: one sender serves every registry call, from coroutines on several event loops
// at once.
class HttpSender {
 public:
  virtual ~HttpSender() = default;
  // Sends one request without a body for `call`, on the event loop the awaiting coroutine runs on;
  // any received status is a successful exchange. The call must outlive the returned coroutine.
  virtual Async<Result<Response>> send(const calls::Call& call, std::string_view method, std::string url) = 0;
};

}  // namespace http
