// One libcurl transfer's state and the callbacks that fill it (the client's own).
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "common/call_limits.h"
#include "httpclient/curl_library.h"

namespace http {

// Why a transfer was stopped from inside one of its callbacks.
enum class Stop { None, TooLarge, Deadline, Cancelled };

// What one transfer collects; the callbacks see it through their user pointer.
struct Transfer {
  const CurlLibrary* curl = nullptr;
  CURL* handle = nullptr;
  calls::CallLimits limits;  // the call this transfer works for
  int statusCode = 0;
  std::string status;
  std::string location;  // the last Location header seen, for the refused-redirect error
  std::string body;
  size_t skippedBytes = 0;
  bool bodyRefused = false;
  Stop stopped = Stop::None;
};

// The libcurl callbacks (CURLOPT_HEADERFUNCTION, _WRITEFUNCTION, _XFERINFOFUNCTION); `user` is the
// Transfer. A 200 answer's body is kept up to limits::kMaxRegistryAnswerBytes, another's skipped.
size_t onHeader(char* data, size_t size, size_t count, void* user);
size_t onBody(char* data, size_t size, size_t count, void* user);
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

// `text` without leading and trailing white space.
std::string_view trim(std::string_view text);

}  // namespace http
