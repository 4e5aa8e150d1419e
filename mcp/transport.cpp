#include "mcp/transport.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "common/system_error.h"
#include "json/document.h"
#include "json/writer.h"
#include "mcp/dispatcher.h"

namespace mcp {

namespace {

constexpr std::string_view kSessionId = "stdio";
constexpr std::string_view kDiagnosticPrefix = "stdioserver";
constexpr size_t kDiagnosticPieceLimit = 65536;
constexpr size_t kReadChunk = 65536;

// Waits until a non-blocking descriptor is ready; false when poll itself fails.
bool waitReady(int fd, short events) {
  pollfd entry{fd, events, 0};
  while (poll(&entry, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Reads line after line with no length limit.
class LineReader {
 public:
  explicit LineReader(Stream input) : input_(input) {}

  // The next line without its line feed; nothing at end of input, where an unterminated rest is dropped.
  Result<std::optional<std::string_view>> next() {
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    while (true) {
      size_t newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) {
        std::string_view line(buffer_.data() + start_, newline - start_);
        start_ = newline + 1;
        scanned_ = start_;
        return std::optional<std::string_view>(line);
      }
      scanned_ = buffer_.size();
      size_t used = buffer_.size();
      buffer_.resize(used + kReadChunk);
      ssize_t n = read(input_.fd, buffer_.data() + used, kReadChunk);
      int readError = errno;
      buffer_.resize(used + (n > 0 ? static_cast<size_t>(n) : 0));
      if (n > 0) continue;
      if (n == 0) return std::optional<std::string_view>();
      if (readError == EINTR) continue;
      if ((readError == EAGAIN || readError == EWOULDBLOCK) && waitReady(input_.fd, POLLIN)) continue;
      return pathError("read", input_.name, readError);
    }
  }

 private:
  Stream input_;
  std::string buffer_;
  size_t start_ = 0;    // first byte of the unread rest
  size_t scanned_ = 0;  // bytes before this hold no line feed of the unread rest
};

std::string notificationLine(std::string_view method) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"method\":";
  json::appendString(out, method);
  out += ",\"params\":{}}";
  return out;
}

}  // namespace

DiagnosticLog loggerDiagnostics(logging::Logger& logger) {
  return [&logger](std::string_view message) {
    std::string text(kDiagnosticPrefix);
    text += message;
    if (text.back() != '\n') text += '\n';
    std::string_view rest = text;
    while (!rest.empty()) {
      size_t newline = rest.find('\n');
      std::string_view line = rest.substr(0, newline);
      rest.remove_prefix(newline + 1);
      do {
        std::string_view piece = line.substr(0, kDiagnosticPieceLimit);
        line.remove_prefix(piece.size());
        while (!piece.empty() && (piece.back() == '\r' || piece.back() == '\n')) piece.remove_suffix(1);
        logger.log(logging::Level::Info, piece);
      } while (!line.empty());
    }
  };
}

StdioTransport::StdioTransport(ProtocolServer& server, DiagnosticLog diagnostics)
    : server_(server), diagnostics_(std::move(diagnostics)) {}

Status StdioTransport::run(std::stop_token stop, Stream input, Stream output) {
  auto session = std::make_shared<SessionRecord>(std::string(kSessionId));
  server_.registerSession(session);
  const RequestContext context{&server_, session.get()};

  std::thread notificationWriter([this, &session, output] { writeNotifications(*session, output); });
  std::stop_callback closeOnStop(stop, [&session] { session->closeNotifications(); });

  LineReader reader(input);
  Status outcome;
  while (true) {
    if (stop.stop_requested()) {
      outcome = makeError("context canceled");
      break;
    }
    Result<std::optional<std::string_view>> line = reader.next();
    if (!line) {
      diagnostics_(fmt::format("Error reading input: {}", line.error().message()));
      outcome = std::move(line).error();
      break;
    }
    if (!line->has_value()) break;
    if (Status handled = handleLine(context, **line, output); !handled) {
      diagnostics_(fmt::format("Error handling message: {}", handled.error().message()));
      outcome = std::move(handled);
      break;
    }
  }

  session->closeNotifications();
  notificationWriter.join();
  server_.unregisterSession(session->id);
  return outcome;
}

Status StdioTransport::handleLine(const RequestContext& context, std::string_view line, Stream output) {
  Result<json::Document> document = json::Document::parse(line);
  if (!document) return writeLine(parseErrorReply(), output);
  std::optional<std::string> reply = dispatchMessage(context, document->root());
  if (!reply) return {};
  if (Status written = writeLine(std::move(*reply), output); !written) {
    return wrapError("failed to write response", std::move(written).error());
  }
  return {};
}

Status StdioTransport::writeLine(std::string line, Stream output) {
  line += '\n';
  std::lock_guard lock(writeMutex_);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(output.fd, line.data() + done, line.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int writeError = errno;
    if (writeError == EINTR) continue;
    if ((writeError == EAGAIN || writeError == EWOULDBLOCK) && waitReady(output.fd, POLLOUT)) continue;
    return pathError("write", output.name, writeError);
  }
  return {};
}

void StdioTransport::writeNotifications(SessionRecord& session, Stream output) {
  while (std::optional<std::string> method = session.nextNotification()) {
    if (Status written = writeLine(notificationLine(*method), output); !written) {
      diagnostics_(fmt::format("Error writing notification: {}", written.error().message()));
    }
  }
}

}  // namespace mcp
