// JSON-RPC request lines and reply reading for the end-to-end tests of the server binary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tests/process_util.h"

namespace jsonrpc {

// Options that start the server's stdio command against `registryUrl`, with no proxy in the way.
testproc::ProcessOptions stdioOptions(std::string registryUrl);

// `text` as a JSON string.
std::string jsonText(std::string_view text);

std::string toolCall(int id, std::string_view name, std::string_view arguments);
std::string resourceRead(int id, std::string_view uri);
std::string ping(int id);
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

}  // namespace jsonrpc
