// The server's Beast parser for one request: its limits, and which of its errors are the client's
// fault. Shared by the server and the fuzz target that reads requests as the server does. Thread
// contract: a parser is used by one connection (or one reading) at a time.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace httpserver {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Readies a new parser for a head of at most kMaxHttpHeaderBytes. The body has no limit yet: its
// size is checked after screening, so that refusals (401, 403, ...) come first.
void limitToHead(RequestParser& parser);

// Readies a parser whose head was let in for its body: false when the head already declares more
// than kMaxHttpBodyBytes, otherwise reading more than that fails with body_limit.
bool limitToBody(RequestParser& parser);

// A parse error of the request itself, as opposed to the client leaving or the time running out.
bool isMalformed(boost::beast::error_code error);

}  // namespace httpserver
