// JSON-RPC request lines, the replies they should get, and reply reading for the end-to-end tests
// of the server binary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/process_util.h"

namespace jsonrpc {

// Options that start the server's stdio command against `registryUrl`, with no proxy in the way.
// Port 9 on loopback refuses: the default for sessions whose requests must not reach a registry.
testproc::ProcessOptions stdioOptions(std::string registryUrl = "http://127.0.0.1:9");

// `text` as a JSON string.
std::string jsonText(std::string_view text);

// A request; `params` is the params member's JSON, none when empty.
std::string request(int id, std::string_view method, std::string_view params = {});
// An initialize request (id 1) and the notification that follows it.
std::string initialize(std::string_view protocolVersion = "2024-11-05");
inline constexpr std::string_view kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
std::string toolCall(int id, std::string_view name, std::string_view arguments);
std::string resourceRead(int id, std::string_view uri);
std::string ping(int id);
std::string cancel(int id);  // notifications/cancelled for request `id`

// Replies as the server writes them; `result` is the result member's JSON.
std::string resultReply(int id, std::string_view result);
std::string errorReply(int id, int code, std::string_view message);
std::string textReply(int id, std::string_view text);  // a tool result with one text
std::string pong(int id);

// What a reply line says, read back through the JSON reader.
struct Reply {
  bool parsed = false;
  std::string id;                   // the id's JSON text as written by the server
  std::optional<std::string> text;  // a tool result's one text, or a resource's first contents
  std::optional<int64_t> errorCode;
  std::string errorMessage;
};
Reply readReply(const std::string& line);

// A line's numeric "id"; nullopt when it has none.
std::optional<double> numericId(std::string_view line);

// The lines of `text` that end with a line feed, without it.
std::vector<std::string> completeLines(std::string_view text);

// The lines of a session's standard output ordered by their reply's numeric "id" (replies leave as
// their requests finish, not in request order); lines without a numeric id come first, in order.
std::vector<std::string> replyLinesById(std::string_view out);

}  // namespace jsonrpc
