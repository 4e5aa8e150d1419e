// The http sub-command: MCP over Streamable HTTP for many clients, served until SIGINT or SIGTERM.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "common/result.h"

namespace app {

// The `http` command with its flags; `body` runs it (main passes runHttpCommand).
std::unique_ptr<cli::Command> newHttpCommand(cli::Action body);

// The command body: logger, assembly, listening, serving, draining. Returns the exit status.
int runHttpCommand(const cli::Invocation& call);

struct ListenAddress {
  std::string host;  // an IP literal, without brackets
  uint16_t port = 0;
};
// "HOST:PORT" with HOST an IPv4 literal, a bracketed IPv6 literal or "localhost"; errors name `flag`.
Result<ListenAddress> parseListenAddress(std::string_view text, std::string_view flag = "listen");

}  // namespace app
