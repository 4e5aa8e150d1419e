// The message handler: the input is served by the stdio transport exactly as standard input would
// be (a final line feed added), on a server whose test-only tools, resources and templates answer
// from their arguments, so tools/call and resources/read run end to end without a registry. Every
// reply must be one well-formed JSON-RPC reply line, and no line may get more than one.
#pragma once

#include <simdjson.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "common/async.h"
#include "fuzz/check.h"
#include "fuzz/json_round_trip_target.h"
#include "json/document.h"
#include "json/member_text.h"
#include "mcp/catalogue.h"
#include "mcp/server.h"
#include "mcp/session.h"
#include "version/version.h"

namespace fuzz {

namespace detail {

// The handlers are coroutines that finish without waiting, as a registry answer already there would.
inline mcp::ResourceHandler echoResource(std::string mimeType) {
  // The MIME type is captured by value because the handler runs long after this function has
  // returned. A coroutine lambda reads its captures from the closure, not from its own frame, so
  // the registered handler must outlive each running call.
  return [mimeType](
             const mcp::RequestContext&,
             const mcp::ReadResourceRequest& request) -> Async<Result<std::vector<mcp::ResourceTextItem>>> {
    co_return std::vector<mcp::ResourceTextItem>{
        {request.uri, mimeType, json::toJson(json::Value(request.arguments))}};
  };
}

inline Async<Result<std::vector<mcp::ResourceTextItem>>> failingResource(
    const mcp::RequestContext&, const mcp::ReadResourceRequest& request) {
  co_return makeError(fmt::format("cannot read {}", request.uri));
}

inline Async<Result<mcp::ToolResult>> echoTool(const mcp::RequestContext&,
                                               const mcp::CallToolRequest& request) {
  co_return mcp::textResult(json::toJson(json::Value(request.arguments)));
}

inline Async<Result<mcp::ToolResult>> failingTool(const mcp::RequestContext&,
                                                  const mcp::CallToolRequest& request) {
  // A missing message gives a null pointer, which falls back to a fixed text; otherwise the caller
  // chooses the error text, including characters the writer has to escape.
  const std::string* message = json::stringMember(request.arguments, "message");
  co_return makeError(message != nullptr ? *message : "failed");
}

// The program's capabilities, with a catalogue that needs no network.
inline mcp::ProtocolServer& messageServer() {
  // Built once, on the first input, and then shared by all later ones, so handlers added here must
  // keep no state between calls, or a failure would depend on the inputs that came before it.
  static const std::unique_ptr<mcp::ProtocolServer> server = [] {
    auto made = std::make_unique<mcp::ProtocolServer>(
        "corvane-mcp-server", std::string(version::VersionCore),
        std::vector<mcp::ServerOption>{mcp::withResourceCapabilities(true, true),
                                       mcp::withToolCapabilities(true), mcp::withLogging()});
    using namespace mcp;
    // The angle brackets in the description give the writer something to escape wherever the
    // definition is sent, since checkWrittenJson rejects them raw. The properties cover a required
    // text, an enum with a default and a number with a minimum.
    made->registerTool(
        {ToolDefinition{
             .name = "echo",
             .description = "Answers with its arguments <as JSON>.",
             .properties = {{"text", json::Object{{"type", "string"}, {"description", "Any text"}}},
                            {"mode", json::Object{{"type", "string"},
                                                  {"enum", json::Array{"plain", "fancy"}},
                                                  {"default", "plain"}}},
                            {"count", json::Object{{"type", "number"}, {"minimum", 0}, {"default", 1}}}},
             .required = {"text"}},
         echoTool});
    made->registerTool(
        {ToolDefinition{.name = "fail",
                        .properties = {{"message", json::Object{{"type", "string"},
                                                                {"description", "The error text"}}}}},
         failingTool});
    made->registerResource(
        {{"test://notes", "notes", "Echoes the request", "text/plain"}, echoResource("text/plain")});
    // The empty description and MIME type exercise a definition whose optional texts are blank.
    made->registerResource({{"test://broken", "broken", "", ""}, failingResource});
    made->registerTemplate({{"registry://providers/{namespace}/name/{name}/version/{version}",
                             "providerDetails", "Echoes the variables", "text/markdown"},
                            echoResource("text/markdown")});
    made->registerTemplate({{"test://pair/{left}{right}/end", "pair", "", ""}, echoResource("")});
    made->registerTemplate({{"test://broken/{what}", "brokenTemplate", "", ""}, failingResource});
    return made;
  }();
  return *server;
}

// An anonymous in-memory file, closed when it goes out of scope.
class MemoryFile {
 public:
  // A failed memfd_create leaves -1 here instead of throwing, so users must check fd() before
  // reading or writing.
  MemoryFile() : fd_(memfd_create("fuzz", MFD_CLOEXEC)) {}
  ~MemoryFile() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor twice, and the second close could hit an unrelated file
  // that had reused the number.
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  int fd() const { return fd_; }

  // Fills the file from its start and counts a short write as failure. The offset is set back to
  // zero so that whoever reads the descriptor next sees the first byte.
  bool write(std::string_view bytes) const {
    return pwrite(fd_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
           lseek(fd_, 0, SEEK_SET) == 0;
  }

  // Reads by explicit position, so it returns the file from byte zero wherever earlier writes left
  // the shared offset, and does not move that offset.
  std::string contents() const {
    std::string out;
    char buffer[65536];
    for (off_t at = 0;;) {
      ssize_t n = pread(fd_, buffer, sizeof buffer, at);
      if (n <= 0) return out;
      out.append(buffer, static_cast<size_t>(n));
      at += n;
    }
  }

 private:
  int fd_;
};

inline Status checkErrorObject(simdjson::dom::element error, std::string_view line) {
  // The codes a reply may carry; a handler or server change that answers with another code breaks
  // this property until the code is listed here.
  static constexpr std::array<int64_t, 6> kCodes{-32700, -32600, -32601, -32602, -32603, -32002};
  simdjson::dom::object object;
  // The size check has to come first: it guarantees that the iterator can be read, advanced once
  // and read again without a test for the end.
  FUZZ_CHECK(error.get(object) == simdjson::SUCCESS && object.size() == 2, "bad error object in {}",
             printable(line));
  auto member = object.begin();
  int64_t code = 0;
  FUZZ_CHECK(member.key() == "code" && member.value().get(code) == simdjson::SUCCESS &&
                 std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end(),
             "bad error code in {}", printable(line));
  ++member;
  FUZZ_CHECK(member.key() == "message" && member.value().is_string(), "bad error message in {}",
             printable(line));
  return {};
}

// {"jsonrpc":"2.0","id":…,"result":{…}} or {"jsonrpc":"2.0","id":…,"error":{"code":…,"message":…}}.
inline Status checkReplyLine(std::string_view line) {
  if (Status s = checkWrittenJson(line); !s) return s;
  Result<json::Document> reply = json::Document::parse(line);
  // FUZZ_CHECK evaluates its message arguments only when the condition fails, so error() is called
  // only on a result that holds an error.
  FUZZ_CHECK(reply, "reply is not JSON: {}: {}", reply.error().message(), printable(line));
  simdjson::dom::object object;
  FUZZ_CHECK(reply->root().get(object) == simdjson::SUCCESS && object.size() == 3,
             "reply is not a 3-member object: {}", printable(line));
  auto member = object.begin();
  // Members are compared by position, so a reply with the right members in another order fails.
  // The is_string() test must precede value_unsafe(), which does not check the type itself.
  FUZZ_CHECK(member.key() == "jsonrpc" && member.value().is_string() &&
                 member.value().get_string().value_unsafe() == "2.0",
             "reply does not start with the version: {}", printable(line));
  ++member;
  FUZZ_CHECK(member.key() == "id", "reply has no id in second place: {}", printable(line));
  ++member;
  if (member.key() == "error") return checkErrorObject(member.value(), line);
  FUZZ_CHECK(member.key() == "result" && member.value().is_object(), "reply has neither result nor error: {}",
             printable(line));
  return {};
}

// For a line holding a plain request (each envelope member once, "jsonrpc" "2.0", a string or number
// id, a method text, no result): its id as the reply must echo it. Nothing for any other line.
inline std::optional<std::string> plainRequestId(std::string_view line) {
  Result<json::Document> request = json::Document::parse(line);
  simdjson::dom::object object;
  if (!request || request->root().get(object) != simdjson::SUCCESS) return std::nullopt;
  std::optional<std::string> id;
  bool version = false, method = false;
  for (simdjson::dom::key_value_pair member : object) {
    // Names are compared with ASCII letters lowered, so {"id":1,"ID":2} counts as a repeated id
    // and the line is not a plain request.
    std::string key(member.key);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    if (key == "jsonrpc") {
      if (version || !member.value.is_string() || member.value.get_string().value_unsafe() != "2.0") {
        return std::nullopt;
      }
      version = true;
    } else if (key == "id") {
      if (id || !(member.value.is_string() || member.value.is_number())) return std::nullopt;
      // A number is echoed exactly as written, a string by the writing rules.
      std::optional<std::string_view> text = json::memberText(line, member.key);
      if (!text) return std::nullopt;  // a name written with escapes
      // A numeric id written 1e2 must come back as 1e2, not 100, so the source text is kept; a
      // string is written anew, because its escapes may differ from those the client used.
      id = member.value.is_number() ? std::string(*text) : json::toJson(json::toValue(member.value));
    } else if (key == "method") {
      if (method || !member.value.is_string()) return std::nullopt;
      method = true;
    } else if (key == "result") {
      return std::nullopt;
    }
  }
  if (!version || !method) return std::nullopt;
  // Still empty when the line had a version and a method but no id, so a notification is not
  // expected to get a reply.
  return id;
}

}  // namespace detail

inline Status messageHandling(std::string_view input) {
  mcp::ProtocolServer& server = detail::messageServer();
  detail::MemoryFile in;
  detail::MemoryFile out;
  FUZZ_CHECK(in.fd() >= 0 && out.fd() >= 0, "cannot create in-memory files");
  std::string lines(input);
  // Input may hold line feeds of its own and is then several messages: "a\nb" becomes two lines,
  // and empty input becomes one empty line.
  lines += '\n';
  FUZZ_CHECK(in.write(lines), "cannot write the input file");

  // Messages are copied because the callback receives only a view.
  std::vector<std::string> diagnostics;
  mcp::Session transport(server, [&](std::string_view message) { diagnostics.emplace_back(message); });
  // Stop is never requested, so run() has to return by itself at the end of the input file.
  std::stop_source stop;
  Status served = transport.run(stop.get_token(), {in.fd(), "fuzz input"}, {out.fd(), "fuzz output"});
  FUZZ_CHECK(served, "session failed: {}", served.error().message());
  FUZZ_CHECK(diagnostics.empty(), "diagnostic: {}", printable(diagnostics.front()));

  const std::string replies = out.contents();
  FUZZ_CHECK(replies.empty() || replies.back() == '\n', "last reply is not a whole line: {}",
             printable(replies));
  // Line feeds can stand for replies because checkReplyLine, below, rejects any raw control byte
  // inside one.
  size_t replyCount = static_cast<size_t>(std::count(replies.begin(), replies.end(), '\n'));
  size_t lineCount = static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
  FUZZ_CHECK(replyCount <= lineCount, "{} replies to {} lines", replyCount, lineCount);
  std::string_view rest = replies;
  while (!rest.empty()) {
    // The check above ensured that the replies end in a line feed, so find() succeeds on every
    // pass and end + 1 never exceeds what is left.
    size_t end = rest.find('\n');
    if (Status s = detail::checkReplyLine(rest.substr(0, end)); !s) return s;
    rest.remove_prefix(end + 1);
  }

  // With one line feed, the added one, the input is exactly one message and any reply belongs to
  // it. With more lines, replies are not matched to requests, so only the general checks above
  // apply.
  if (lineCount != 1) return {};
  constexpr std::string_view kParseError =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  if (!json::Document::parse(input)) {
    FUZZ_CHECK(replies == std::string(kParseError) + "\n", "unreadable line answered with {}",
               printable(replies));
  } else if (std::optional<std::string> id = detail::plainRequestId(input)) {
    // The comma after the id makes the match exact: for id 1 the reply must begin
    // {"jsonrpc":"2.0","id":1, and one for id 12 does not pass. Result and error are both
    // accepted, as the method or its arguments may be invalid.
    const std::string start = R"({"jsonrpc":"2.0","id":)" + *id + ",";
    FUZZ_CHECK(replyCount == 1 && replies.starts_with(start), "request with id {} answered with {}", *id,
               printable(replies));
  }
  return {};
}

}  // namespace fuzz
