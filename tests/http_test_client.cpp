/*
 * Talks HTTP/1.1 over a plain loopback socket and starts the server at the other end.
 * ServerProcess launches the binary on port 0 and takes the bound port from its stderr; a
 * Connection opened to that port sends text such as post() builds, and read() cuts replies out of
 * the byte stream. Bytes received beyond one reply wait in pending_ for the next read, so replies
 * come out in the order they arrived. closedWithin throws away what it receives and does not
 * consult pending_.
 */
#include "tests/http_test_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "tests/loopback.h"
#include "tests/scoped_env.h"

namespace httptest {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Expects the head up to and including the CRLF of its last header. Twelve characters are the
// least that hold "HTTP/1.1 " and a three-digit status, so the fixed offsets below stay in range.
std::optional<Reply> parseHead(std::string_view head) {
  Reply reply;
  size_t lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  if (statusLine.size() < 12 || statusLine.substr(0, 9) != "HTTP/1.1 ") return std::nullopt;
  reply.status = std::stoi(std::string(statusLine.substr(9, 3)));
  // The bound stops at the final CRLF: in "HTTP/1.1 200 OK\r\nA: b\r\n" (23 characters) lineEnd
  // goes 15, then 21, and 21 + 2 is no longer below 23.
  while (lineEnd != std::string_view::npos && lineEnd + 2 < head.size()) {
    size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view line = head.substr(start, lineEnd - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // Lower-casing lets read() look up "content-length" however the server spells it. A repeated
    // header keeps its last value.
    reply.headers[lower(std::string(line.substr(0, colon)))] = std::string(value);
  }
  return reply;
}

}  // namespace

Connection::Connection(int port, const LoopbackEnds& ends) : fd_(connectLoopback(port, 0, ends)) {}

bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may accept part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<Reply> Connection::read(std::chrono::milliseconds timeout) {
  // One deadline covers the whole reply, so bytes that trickle in do not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<Reply> reply;
  size_t bodyStart = 0;
  size_t bodySize = 0;
  while (true) {
    if (!reply) {
      size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        reply = parseHead(std::string_view(pending_).substr(0, end + 2));
        if (!reply) return std::nullopt;
        bodyStart = end + 4;
        bodySize = reply->has("content-length") ? std::stoul(reply->headers["content-length"]) : 0;
      }
    }
    if (reply && pending_.size() >= bodyStart + bodySize) {
      reply->body = pending_.substr(bodyStart, bodySize);
      // What follows the body belongs to the next reply and must survive this call.
      pending_.erase(0, bodyStart + bodySize);
      return reply;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd_.get(), POLLIN, 0};
    // A negative timeout would make poll wait forever, so an expired deadline is caught first.
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[65536];
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

bool Connection::closedWithin(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd_.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    // Zero is an orderly close and a negative result an error such as a reset; both count as
    // closed.
    if (::recv(fd_.get(), buffer, sizeof buffer, 0) <= 0) return true;
  }
}

std::string post(std::string_view body, std::string_view extra) {
  std::string request =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Accept: application/json, text/event-stream\r\n";
  request.append(extra);
  request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  return request;
}

ServerProcess::ServerProcess(std::string registryUrl, std::vector<std::string> extraArgs,
                             std::vector<std::pair<std::string, std::string>> env, std::string host) {
  testproc::ProcessOptions options;
  options.args = {"http", "--listen", host + ":0"};
  options.args.insert(options.args.end(), extraArgs.begin(), extraArgs.end());
  options.setEnv = {{"CORVANE_REGISTRY_URL", std::move(registryUrl)}};
  options.setEnv.insert(options.setEnv.end(), env.begin(), env.end());
  options.unsetEnv.assign(kProxyVariables.begin(), kProxyVariables.end());
  // Values inherited from the environment of the test run would change how the server behaves, so
  // these are removed unless the caller sets them.
  for (const char* setting : {"CORVANE_MCP_TOKEN", "CORVANE_ALLOWED_ORIGINS"}) {
    if (std::none_of(env.begin(), env.end(), [setting](const auto& e) { return e.first == setting; })) {
      options.unsetEnv.push_back(setting);
    }
  }
  process_ = std::make_unique<testproc::RunningProcess>(CORVANE_SERVER_BINARY, options);
  const std::string listening = "listening on http://" + host + ":";
  // A constructor has no result to return, so a failed start is recorded as a test failure and
  // port_ stays 0.
  if (!process_->waitForStderr(listening, 10s)) {
    ADD_FAILURE() << "the http server did not start: " << process_->stderrSoFar();
    return;
  }
  std::string err = process_->stderrSoFar();
  size_t port = err.find(listening) + listening.size();
  // The port is the text between the announced host and the next slash: ":40213/" gives 40213.
  port_ = std::stoi(err.substr(port, err.find('/', port) - port));
}

}  // namespace httptest
