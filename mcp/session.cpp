#include "mcp/session.h"

#include <fmt/format.h>

#include <memory>
#include <new>
#include <thread>

#include "common/call_limits.h"
#include "common/free_memory.h"
#include "json/document.h"
#include "json/writer.h"
#include "mcp/dispatcher.h"
#include "mcp/log_notice.h"
#include "mcp/replies.h"
#include "mcp/worker_pool.h"

namespace mcp {

namespace {

constexpr std::string_view kSessionId = "stdio";
constexpr std::string_view kDiagnosticPrefix = "stdioserver";
constexpr size_t kDiagnosticPieceLimit = 65536;
constexpr std::string_view kOutOfMemory = "internal error: out of memory";

// Set on the thread that writes notifications: its own failures are not sent on as notifications.
thread_local bool writingNotifications = false;

// The reply to one parsed message; an allocation failure fails only this message.
Dispatched replyTo(const RequestContext& context, simdjson::dom::element message) {
  try {
    return dispatch(context, message);
  } catch (const std::bad_alloc&) {
    return Dispatched{internalErrorReply(message, kOutOfMemory)};
  }
}

// The request's own log notices, then its reply.
Status writeAnswer(LineWriter& writer, Dispatched& answer) {
  for (std::string& line : answer.notifications) {
    if (Status written = writer.writeLine(line); !written) return written;
  }
  return answer.reply ? writer.writeLine(*answer.reply) : Status{};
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

// What one run shares between the reader and the workers.
struct Session::Run {
  Run(Stream input, Stream output, SessionRecord& record, RequestContext context, std::size_t maxInFlight)
      : reader(input), writer(output), record(record), context(context), workers(maxInFlight) {}

  LineReader reader;
  LineWriter writer;
  SessionRecord& record;
  const RequestContext context;
  std::mutex failureMutex;
  std::optional<Error> writeFailure;  // the first reply a worker could not write
  WorkerPool workers;                 // last: its destructor waits for the workers, which use the rest
};

Session::Session(ProtocolServer& server, DiagnosticLog diagnostics, logging::Logger* forwardedLog,
                 std::size_t maxInFlight)
    : server_(server),
      diagnostics_(std::move(diagnostics)),
      forwardedLog_(forwardedLog),
      maxInFlight_(maxInFlight) {}

void Session::forwardLogs(const std::shared_ptr<SessionRecord>& record) {
  logging::Logger& logger = *forwardedLog_;
  record->onLogLevel = [&logger](int severity) { logger.setObserverLevel(leastSevereLevelFor(severity)); };
  logger.setObserver([record](logging::Level level, std::string_view message) {
    // A modern request's entries go to its own client only when it asks for them (dispatch does).
    if (writingNotifications || servingModernRequest() || clientSeverity(level) < record->logLevel()) return;
    // A full queue drops the entry: logging never waits for the client.
    (void)record->queueNotification(logNotificationLine(level, message));
  });
}

Status Session::run(std::stop_token stop, Stream input, Stream output, const std::function<void()>& started) {
  auto record = std::make_shared<SessionRecord>(std::string(kSessionId));
  server_.registerSession(record);
  Run run(input, output, *record, RequestContext{&server_, record.get()}, maxInFlight_);

  if (forwardedLog_ != nullptr) forwardLogs(record);
  std::thread notificationWriter([this, &run] {
    writingNotifications = true;
    while (std::optional<std::string> line = run.record.nextNotification()) {
      if (Status written = run.writer.writeLine(*line); !written) {
        diagnostics_(fmt::format("Error writing notification: {}", written.error().message()));
      }
    }
  });
  std::stop_callback closeOnStop(stop, [&record] { record->closeNotifications(); });
  if (started) started();

  Status outcome;
  while (true) {
    if (stop.stop_requested()) {
      outcome = makeError("context canceled");
      break;
    }
    Result<std::optional<InputLine>> line = run.reader.next();
    if (!line) {
      diagnostics_(fmt::format("Error reading input: {}", line.error().message()));
      outcome = std::move(line).error();
      break;
    }
    if (!line->has_value()) break;  // end of input, or woken by a failed write
    Status handled = (*line)->tooLong ? [&] {
      std::string reply = parseErrorReply();
      return run.writer.writeLine(reply);
    }()
                                      : handleLine(run, (*line)->text);
    if (!handled) {
      diagnostics_(fmt::format("Error handling message: {}", handled.error().message()));
      outcome = std::move(handled);
      break;
    }
  }

  // Whatever ended the reading, the requests in flight finish and their replies go out.
  run.workers.waitIdle();
  if (outcome) {
    std::lock_guard lock(run.failureMutex);
    if (run.writeFailure) outcome = std::move(*run.writeFailure);
  }
  if (forwardedLog_ != nullptr) {
    forwardedLog_->setObserverLevel(std::nullopt);
    forwardedLog_->setObserver({});
  }
  record->closeNotifications();
  notificationWriter.join();
  server_.unregisterSession(record->id);
  return outcome;
}

Status Session::handleLine(Run& run, std::string_view line) {
  Result<json::Document> parsed = json::Document::parse(line);
  if (!parsed) {
    std::string reply = json::isOutOfMemory(parsed.error())
                            ? errorReply(json::Raw{}, code::kInternalError, kOutOfMemory)
                            : parseErrorReply();
    return run.writer.writeLine(reply);
  }
  std::optional<std::string> idKey = longRunningRequestId(parsed->root());
  if (!idKey) {
    Dispatched answer = replyTo(run.context, parsed->root());
    if (Status written = writeAnswer(run.writer, answer); !written) {
      return wrapError("failed to write response", std::move(written).error());
    }
    return {};
  }

  InFlightRequests::Handle handle = run.record.inFlight.begin(*idKey);
  auto document = std::make_shared<json::Document>(std::move(*parsed));
  run.workers.submit([this, &run, handle, document] {
    calls::CallLimits callLimits{run.record.inFlight.token(handle),
                                 calls::Clock::now() + limits::kCallDeadline};
    calls::CallScope scope(callLimits);
    Dispatched answer = replyTo(run.context, document->root());
    // A cancelled request gets no reply and none of its log notices.
    if (run.record.inFlight.end(handle) || !answer.reply) return;
    if (Status written = writeAnswer(run.writer, answer); !written) {
      recordWriteFailure(run, wrapError("failed to write response", std::move(written).error()));
    }
    const std::size_t replyBytes = answer.reply->size();
    answer = {};
    memory::releaseFreeMemoryAfter(replyBytes);
  });
  return {};
}

void Session::recordWriteFailure(Run& run, Error error) {
  {
    std::lock_guard lock(run.failureMutex);
    if (run.writeFailure) return;
    diagnostics_(fmt::format("Error handling message: {}", error.message()));
    run.writeFailure = std::move(error);
  }
  run.reader.wake();
}

}  // namespace mcp
