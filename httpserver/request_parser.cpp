/*
 * Limits a parser in two steps and sorts its errors. limitToHead() must come before reading
 * starts, and limitToBody() after the head is parsed, since it looks at Content-Length.
 */
#include "httpserver/request_parser.h"

#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <limits>

#include "common/limits.h"

namespace httpserver {

namespace bhttp = boost::beast::http;

void limitToHead(RequestParser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(limits::kMaxHttpHeaderBytes));
  // Beast's default body limit would otherwise already fail the head of a request that declares a
  // large body.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

bool limitToBody(RequestParser& parser) {
  // A chunked body declares no length, so it passes here and is stopped while being read.
  if (parser.content_length() && *parser.content_length() > limits::kMaxHttpBodyBytes) return false;
  parser.body_limit(limits::kMaxHttpBodyBytes);
  return true;
}

bool isMalformed(boost::beast::error_code error) {
  // One Beast HTTP error serves to obtain their shared category, so socket and timeout errors do
  // not match. The two exceptions mean that the client closed the connection.
  return error && error.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         error != bhttp::error::end_of_stream && error != bhttp::error::partial_message;
}

}  // namespace httpserver
