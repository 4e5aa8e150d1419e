/*
 * Returns the first refusal that a head earns, or nothing. Host and Origin are checked on each
 * request, the rest only when Transfer-Encoding is present. Codings from repeated header lines are
 * joined into one list and judged by position: chunked must come last and nowhere else.
 */
#include "httpserver/request_framing.h"

#include <string_view>
#include <vector>

#include "httpserver/header_text.h"

namespace httpserver {

namespace {

namespace bhttp = boost::beast::http;

constexpr std::string_view kChunked = "chunked";
constexpr std::string_view kTwoHosts = "Bad Request: more than one Host header";
constexpr std::string_view kNoHost = "Bad Request: an HTTP/1.1 request must carry a Host header";
constexpr std::string_view kTwoOrigins = "Bad Request: more than one Origin header";
constexpr std::string_view kBothLengths = "Bad Request: Transfer-Encoding and Content-Length together";
constexpr std::string_view kCodedHttp10 = "Bad Request: Transfer-Encoding in an HTTP/1.0 request";
constexpr std::string_view kLastNotChunked = "Bad Request: the last transfer coding must be chunked";
constexpr std::string_view kChunkedTwice = "Bad Request: chunked may be applied only once";
constexpr std::string_view kOtherCoding = "Not Implemented: no transfer coding but chunked is supported";

// The codings of every Transfer-Encoding line in order, as one list; empty elements are dropped.
std::vector<std::string_view> transferCodings(const bhttp::request_header<>& head) {
  // The elements are views into the head, so the list must not outlive it.
  std::vector<std::string_view> codings;
  auto [line, end] = head.equal_range(bhttp::field::transfer_encoding);
  for (; line != end; ++line) {
    for (std::string_view coding : commaSeparated(line->value())) codings.push_back(coding);
  }
  return codings;
}

}  // namespace

std::optional<Response> framingRefusal(const bhttp::request_header<>& head, bool chunked) {
  if (head.count(bhttp::field::host) > 1) return plainText(400, kTwoHosts);
  // Beast writes HTTP/1.1 as 11 and HTTP/1.0 as 10; the older version may omit Host.
  if (head.version() >= 11 && head.count(bhttp::field::host) == 0) return plainText(400, kNoHost);
  if (head.count(bhttp::field::origin) > 1) return plainText(400, kTwoOrigins);
  if (head.find(bhttp::field::transfer_encoding) == head.end()) return std::nullopt;
  if (head.find(bhttp::field::content_length) != head.end()) return plainText(400, kBothLengths);
  if (head.version() < 11) return plainText(400, kCodedHttp10);
  // Without chunked last, the body's end could only be the connection's: nothing after it is a request.
  std::vector<std::string_view> codings = transferCodings(head);
  // A header holding only commas gives an empty list, so emptiness is tested before back() is
  // called.
  if (codings.empty() || !equalsIgnoringCase(codings.back(), kChunked))
    return plainText(400, kLastNotChunked);
  // Stops before the last element: "chunked, chunked" is refused at index 0, while "gzip, chunked"
  // goes on.
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (equalsIgnoringCase(codings[i], kChunked)) return plainText(400, kChunkedTwice);
  }
  if (!chunked) return plainText(400, kLastNotChunked);  // the parser must read it as this list says
  // The last coding is chunked and no earlier one is, so a longer list must name another coding:
  // "gzip, chunked" is well framed but gets 501.
  if (codings.size() > 1) return plainText(501, kOtherCoding);
  return std::nullopt;
}

}  // namespace httpserver
