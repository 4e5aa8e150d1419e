// One libcurl transfer's state and the callbacks that fill it (the client's own).
#pragma once

#include <curl/curl.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <string>
#include <string_view>

#include "common/async.h"
#include "httpclient/curl_library.h"

namespace http {

// Why a transfer was ended before libcurl was done with it.
enum class Stop { None, TooLarge, Deadline, Cancelled };

// What one transfer collects; the callbacks see it through their user pointer.
// Thread contract: only on the event loop the transfer runs on.
struct Transfer {
  Transfer(const CurlLibrary& library, CURL* easy, const boost::asio::any_io_executor& executor)
      : curl(&library), handle(easy), ended(executor, boost::asio::steady_timer::time_point::max()) {}

  const CurlLibrary* curl;
  CURL* handle;
  int statusCode = 0;
  std::string status;
  std::string location;      // the last Location header seen, for the refused-redirect error
  std::string cacheControl;  // the final response's Cache-Control, multiple headers joined
  std::string body;
  size_t skippedBytes = 0;
  bool bodyRefused = false;
  Stop stopped = Stop::None;
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};

  // Kept by the TransferLoop that runs it.
  bool running = false;  // in the loop's multi handle
  bool finished = false;
  CURLcode result = CURLE_OK;
  boost::asio::steady_timer ended;  // never expires: cancelled when the transfer ends, to wake its waiter
};

// The libcurl callbacks (CURLOPT_HEADERFUNCTION, _WRITEFUNCTION); `user` is the Transfer. A 200
// answer's body is kept up to limits::kMaxRegistryAnswerBytes, another's skipped.
size_t onHeader(char* data, size_t size, size_t count, void* user);
size_t onBody(char* data, size_t size, size_t count, void* user);

// `text` without leading and trailing white space.
std::string_view trim(std::string_view text);

}  // namespace http
