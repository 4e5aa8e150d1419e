// Whether a request's head frames its body beyond doubt (RFC 9112 section 6). A head that this
// server could read differently from a proxy in front of it is refused before anything else and its
// connection closed, so that no body bytes are ever taken for a request of their own. Part of the
// server's reading of requests: it takes the server library's head, so only the server (and the fuzz
// target that reads requests as it does) includes it.
#pragma once

#include <boost/beast/http/message.hpp>
#include <optional>

#include "httpserver/http_message.h"

namespace httpserver {

// The refusal of a head whose framing is unsafe, nothing when it is sound: 400 for Transfer-Encoding
// with Content-Length or in HTTP/1.0, for transfer codings that do not end in one chunked, for
// more than one Host or Origin, and for an HTTP/1.1 request without Host (RFC 9112 section 3.2); 501 for a
// transfer coding besides chunked. `chunked`: whether the parser reads the body as chunked, which must agree.
std::optional<Response> framingRefusal(const boost::beast::http::request_header<>& head, bool chunked);

}  // namespace httpserver
