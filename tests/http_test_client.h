// Raw HTTP/1.1 for the http command's end-to-end tests: one keep-alive connection to a loopback
// port that sends requests byte for byte and reads each response whole, and the server process
// started on a free port.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/loopback.h"
#include "tests/owned_fd.h"
#include "tests/process_util.h"

namespace httptest {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) != 0; }
};

class Connection {
 public:
  explicit Connection(int port, const LoopbackEnds& ends = {});

  bool connected() const { return fd_.get() >= 0; }
  bool send(std::string_view bytes);
  // Reads one response (by Content-Length); nullopt when the connection ends first or time runs out.
  std::optional<Reply> read(std::chrono::milliseconds timeout = 20s);
  std::optional<Reply> exchange(std::string_view request) { return send(request) ? read() : std::nullopt; }
  // Whether the server closes the connection within `timeout` (anything it sends is skipped).
  bool closedWithin(std::chrono::milliseconds timeout);

 private:
  OwnedFd fd_;
  std::string pending_;
};

// A POST to /mcp with the usual headers; `extra` lines end with "\r\n".
std::string post(std::string_view body, std::string_view extra = {});

// corvane-mcp-server http on `host` (127.0.0.1 unless said) and a free port, registry requests to
// `registryUrl`.
class ServerProcess {
 public:
  ServerProcess(std::string registryUrl, std::vector<std::string> extraArgs = {},
                std::vector<std::pair<std::string, std::string>> env = {}, std::string host = "127.0.0.1");
  int port() const { return port_; }
  testproc::RunningProcess& process() { return *process_; }

 private:
  std::unique_ptr<testproc::RunningProcess> process_;
  int port_ = 0;
};

}  // namespace httptest
