// The server's reading of HTTP requests on one connection: its Beast parser and limits read a head
// (header only), the framing checks judge it, the body of a head let in is read, and while requests
// keep the connection alive the next one follows. The bytes are read in one piece and again
// arriving in small pieces: where a request ends must not depend on how its bytes arrive, or a
// body could be taken for a request of its own. A request let in must have the body its framing
// declares and at most one Host and Origin; a refusal must be one the framing checks make.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <cstdint>
#include <vector>

#include "fuzz/check.h"
#include "httpserver/header_text.h"
#include "httpserver/http_message.h"
#include "httpserver/request_framing.h"
#include "httpserver/request_parser.h"

namespace fuzz {

namespace detail {

namespace bhttp = boost::beast::http;

// Requests read from one input at most: enough for a smuggled one after a pipelined pair.
constexpr size_t kMaxRequestsRead = 8;
// The sizes the bytes arrive in besides all at once: one byte, and a few that cut heads, chunk
// sizes and CRLFs at different places.
constexpr size_t kPieceSizes[] = {1, 2, 3, 7, 64};

// How the reading of one request ended.
struct RequestOutcome {
  // HeadUnread: a head that is malformed or that the bytes end inside. Beast finds a bad request
  // line at once when the bytes are all there, but when they trickle in it may wait for a later
  // CRLFCRLF and meet the end of the stream first: either way nothing after it is read.
  enum class Kind { Accepted, Refused, HeadTooLarge, BodyTooLarge, Malformed, Ended, HeadUnread };
  Kind kind = Kind::Ended;
  int status = 0;          // Refused: the refusal's status
  std::string text;        // Refused: its text
  std::string body;        // Accepted
  size_t bytes = 0;        // Accepted: the request's length, where the next one begins
  bool keepAlive = false;  // Accepted
  std::string error;       // Beast's error, for the description only: its kinds all get one answer

  bool operator==(const RequestOutcome& other) const {
    return kind == other.kind && status == other.status && text == other.text && body == other.body &&
           bytes == other.bytes && keepAlive == other.keepAlive;
  }
};

inline std::string describe(const RequestOutcome& outcome) {
  using Kind = RequestOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Accepted:
      return fmt::format("accepted ({} bytes, body {}{})", outcome.bytes, printable(outcome.body),
                         outcome.keepAlive ? ", kept alive" : "");
    case Kind::Refused:
      return fmt::format("refused {} {}", outcome.status, printable(outcome.text));
    case Kind::HeadTooLarge:
      return fmt::format("head too large ({})", outcome.error);
    case Kind::BodyTooLarge:
      return fmt::format("body too large ({})", outcome.error);
    case Kind::Malformed:
      return fmt::format("malformed ({})", outcome.error);
    case Kind::Ended:
      return fmt::format("ended ({})", outcome.error);
    case Kind::HeadUnread:
      return fmt::format("head malformed or unfinished ({})", outcome.error);
  }
  return "?";
}

inline std::string describe(const std::vector<RequestOutcome>& outcomes) {
  std::string text;
  for (const RequestOutcome& outcome : outcomes) text += (text.empty() ? "" : "; ") + describe(outcome);
  return text;
}

// The connection's bytes arriving `piece` at a time (0: all at once), handed to parsers as Beast's
// reads hand them: what is buffered first, a piece more whenever the parser needs more, and at the
// end of the bytes the end of the stream.
class ArrivingBytes {
 public:
  ArrivingBytes(std::string_view bytes, size_t piece) : bytes_(bytes), piece_(piece) {}

  // Reads into `parser` until `done` holds or an error, as read_header() and read() do. A stalled
  // parser (no progress, no error, not done) would spin the server: it is a broken property.
  Result<boost::beast::error_code> readUntil(httpserver::RequestParser& parser,
                                             bool (*done)(const httpserver::RequestParser&)) {
    while (!done(parser)) {
      boost::beast::error_code error;
      if (!buffered_.empty()) {  // with nothing buffered Beast reads before it parses
        size_t used = parser.put(boost::asio::buffer(buffered_), error);
        buffered_.erase(0, used);
        consumed_ += used;
        if (error && error != bhttp::error::need_more) return error;
        if (!error) {
          FUZZ_CHECK(used != 0 || done(parser), "the parser stalls after {} bytes", consumed_);
          continue;
        }
      }
      if (arrived_ == bytes_.size()) {
        if (!parser.got_some()) return boost::beast::error_code(bhttp::error::end_of_stream);
        parser.put_eof(error);
        if (error) return error;
        FUZZ_CHECK(done(parser), "the parser is not done at the end of the stream after {} bytes", consumed_);
        continue;
      }
      size_t next = piece_ == 0 ? bytes_.size() - arrived_ : std::min(piece_, bytes_.size() - arrived_);
      buffered_.append(bytes_.substr(arrived_, next));
      arrived_ += next;
    }
    return boost::beast::error_code();
  }

  size_t consumed() const { return consumed_; }

 private:
  std::string_view bytes_;
  size_t piece_;
  size_t arrived_ = 0;
  size_t consumed_ = 0;  // by the parsers
  std::string buffered_;
};

inline RequestOutcome failure(boost::beast::error_code error) {
  using Kind = RequestOutcome::Kind;
  RequestOutcome outcome;
  if (error == bhttp::error::header_limit) {
    outcome.kind = Kind::HeadTooLarge;
  } else if (error == bhttp::error::body_limit) {
    outcome.kind = Kind::BodyTooLarge;
  } else if (httpserver::isMalformed(error)) {
    outcome.kind = Kind::Malformed;
  } else {
    outcome.kind = Kind::Ended;
  }
  outcome.error = error.message();
  return outcome;
}

// A request let in has the body its head frames, and the access checks' headers at most once.
// `head` as it was when the framing was judged: a chunked body's trailer adds its fields to the
// message, but the server reads every header before the body.
inline Status checkAccepted(const bhttp::request_header<>& head, bool chunked, const std::string& body,
                            std::string_view raw) {
  const bool coded = head.find(bhttp::field::transfer_encoding) != head.end();
  const bool counted = head.find(bhttp::field::content_length) != head.end();
  FUZZ_CHECK(!(coded && counted), "accepted with Transfer-Encoding and Content-Length");
  FUZZ_CHECK(coded == chunked, "accepted {} Transfer-Encoding but {} as chunked", coded ? "with" : "without",
             chunked ? "read" : "not read");
  auto [line, end] = head.equal_range(bhttp::field::content_length);
  for (; line != end; ++line) {
    for (std::string_view value : httpserver::commaSeparated(line->value())) {
      std::uint64_t length = 0;
      auto [stop, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      FUZZ_CHECK(ec == std::errc() && stop == value.data() + value.size() && length == body.size(),
                 "accepted with Content-Length {} and a body of {} bytes", printable(value), body.size());
    }
  }
  if (!coded) {
    // Unless chunked, the body is the request's last bytes as they came.
    FUZZ_CHECK(raw.ends_with(body), "body {} is not the end of its request {}", printable(body),
               printable(raw));
  }
  if (!coded && !counted) {
    FUZZ_CHECK(body.empty(), "accepted without framing and a body of {} bytes", body.size());
  }
  const size_t hosts = head.count(bhttp::field::host);
  FUZZ_CHECK(hosts <= 1, "accepted with {} Host headers", hosts);
  FUZZ_CHECK(head.version() < 11 || hosts == 1, "accepted HTTP/1.1 with {} Host headers", hosts);
  const size_t origins = head.count(bhttp::field::origin);
  FUZZ_CHECK(origins <= 1, "accepted with {} Origin headers", origins);
  return {};
}

inline Status checkRefusal(const httpserver::Response& refusal) {
  FUZZ_CHECK(refusal.status == 400 || refusal.status == 501, "refused with status {}", refusal.status);
  FUZZ_CHECK(!refusal.body.empty(), "refused {} without text", refusal.status);
  FUZZ_CHECK(refusal.contentType == httpserver::kPlainText, "refused {} as {}", refusal.status,
             printable(refusal.contentType));
  return {};
}

// The requests read from `bytes` arriving `piece` at a time, up to the first that ends the connection.
inline Result<std::vector<RequestOutcome>> readConnection(std::string_view bytes, size_t piece) {
  using Kind = RequestOutcome::Kind;
  ArrivingBytes connection(bytes, piece);
  std::vector<RequestOutcome> outcomes;
  while (outcomes.size() < kMaxRequestsRead) {
    const size_t start = connection.consumed();
    httpserver::RequestParser parser;
    httpserver::limitToHead(parser);
    parser.eager(false);
    Result<boost::beast::error_code> headRead =
        connection.readUntil(parser, [](const httpserver::RequestParser& p) { return p.is_header_done(); });
    if (!headRead) return headRead.error();
    if (*headRead) {
      RequestOutcome outcome = failure(*headRead);
      if (parser.got_some() && (outcome.kind == Kind::Malformed || outcome.kind == Kind::Ended)) {
        outcome.kind = Kind::HeadUnread;
      }
      outcomes.push_back(std::move(outcome));
      break;
    }
    if (std::optional<httpserver::Response> refused =
            httpserver::framingRefusal(parser.get(), parser.chunked())) {
      if (Status sound = checkRefusal(*refused); !sound) return sound.error();
      RequestOutcome outcome;
      outcome.kind = Kind::Refused;
      outcome.status = refused->status;
      outcome.text = refused->body;
      outcomes.push_back(std::move(outcome));
      break;
    }
    if (!httpserver::limitToBody(parser)) {
      RequestOutcome outcome;
      outcome.kind = Kind::BodyTooLarge;
      outcome.error = "declared";
      outcomes.push_back(std::move(outcome));
      break;
    }
    const bhttp::request_header<> head = parser.get();
    const bool keepAlive = parser.get().keep_alive();
    parser.eager(true);
    Result<boost::beast::error_code> bodyRead =
        connection.readUntil(parser, [](const httpserver::RequestParser& p) { return p.is_done(); });
    if (!bodyRead) return bodyRead.error();
    if (*bodyRead) {
      outcomes.push_back(failure(*bodyRead));
      break;
    }
    RequestOutcome outcome;
    outcome.kind = Kind::Accepted;
    outcome.bytes = connection.consumed() - start;
    outcome.body = parser.get().body();
    outcome.keepAlive = keepAlive;
    if (Status sound =
            checkAccepted(head, parser.chunked(), outcome.body, bytes.substr(start, outcome.bytes));
        !sound) {
      return makeError(fmt::format("request {}: {}", outcomes.size() + 1, sound.error().message()));
    }
    outcomes.push_back(std::move(outcome));
    if (!outcomes.back().keepAlive) break;
  }
  return outcomes;
}

}  // namespace detail

inline Status httpRequestReading(std::string_view input) {
  Result<std::vector<detail::RequestOutcome>> whole = detail::readConnection(input, 0);
  FUZZ_CHECK(whole, "read in one piece: {}", whole ? "" : whole.error().message());
  for (size_t piece : detail::kPieceSizes) {
    Result<std::vector<detail::RequestOutcome>> pieces = detail::readConnection(input, piece);
    FUZZ_CHECK(pieces, "read in pieces of {}: {}", piece, pieces ? "" : pieces.error().message());
    FUZZ_CHECK(*pieces == *whole, "read in one piece: {}; in pieces of {}: {}", detail::describe(*whole),
               piece, detail::describe(*pieces));
  }
  return {};
}

}  // namespace fuzz
