#include "mcp/session.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>

#include "common/free_memory.h"
#include "json/document.h"
#include "json/member_text.h"
#include "mcp/call_gate.h"
#include "mcp/dispatcher.h"
#include "mcp/log_notice.h"
#include "mcp/replies.h"
#include "mcp/request_lifecycle.h"

namespace mcp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSessionId = "stdio";
constexpr std::string_view kDiagnosticPrefix = "stdioserver";
constexpr size_t kDiagnosticPieceLimit = 65536;

// Hands work from any thread to the session's loop while it runs, and drops it after.
// Thread contract: post() from any thread; close() once, on the loop's thread.
class LoopMailbox {
 public:
  explicit LoopMailbox(asio::io_context& loop) : loop_(&loop) {}
  void post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (loop_ != nullptr) asio::post(*loop_, std::move(work));
  }
  void close() {
    std::lock_guard lock(mutex_);
    loop_ = nullptr;
  }

 private:
  std::mutex mutex_;
  asio::io_context* loop_;
};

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

// One run: everything here is used on the loop's thread, but for the mailbox and the record.
struct Session::Run {
  Run(Session& session, Stream input, Stream output)
      : owner(session),
        record(std::make_shared<SessionRecord>(std::string(kSessionId))),
        reader(loop, input),
        writer(loop, output),
        gate(session.limits_.maxInFlight, session.limits_.maxWaiting),
        serving{&session.server_, record.get(), &gate},
        callsDone(loop, asio::steady_timer::time_point::max()),
        mailbox(std::make_shared<LoopMailbox>(loop)) {}

  Async<void> read();
  Async<void> handleLine(std::string_view line);
  Async<void> serveLongRunning(std::shared_ptr<json::Document> document, std::string idKey,
                               std::string idText);
  void answer(Dispatched& answer);
  void pumpNotifications();
  void failed(const Error& error, LineWriter::Kind kind);
  void stopEverything();
  Async<void> waitForCalls(std::chrono::milliseconds limit);
  Async<void> finishWriting();

  Session& owner;
  asio::io_context loop;  // first: the rest is bound to it
  std::shared_ptr<SessionRecord> record;
  LineReader reader;
  LineWriter writer;
  CallGate gate;
  const ServingContext serving;
  std::size_t callsRunning = 0;
  asio::steady_timer callsDone;  // never expires: cancelled whenever the last call ends
  std::shared_ptr<LoopMailbox> mailbox;
  Status outcome;
  bool stopRequested = false;
};

void Session::Run::failed(const Error& error, LineWriter::Kind kind) {
  // The parse error reply's failure is passed on as it is.
  Error wrapped =
      kind == LineWriter::Kind::ParseErrorReply ? error : wrapError("failed to write response", error);
  owner.diagnostics_(fmt::format("Error handling message: {}", wrapped.message()));
  if (outcome) outcome = std::move(wrapped);
  reader.close();
}

void Session::Run::stopEverything() { record->inFlight.stopAll(calls::StopReason::Shutdown); }

void Session::Run::answer(Dispatched& dispatched) {
  if (!dispatched.reply) return;
  const std::size_t replyBytes = dispatched.reply->size();
  writer.write(std::move(*dispatched.reply));
  dispatched.reply.reset();
  memory::releaseFreeMemoryAfter(replyBytes);
}

// Notices wait in the record until the output has room, so a client that does not read costs no
// more than the record's bounded queue.
void Session::Run::pumpNotifications() {
  while (writer.queuedLines() < SessionRecord::kNotificationQueueSize) {
    std::optional<std::string> line = record->takeNotification();
    if (!line) return;
    writer.write(std::move(*line), LineWriter::Kind::Notification);
  }
}

Async<void> Session::Run::handleLine(std::string_view line) {
  Result<json::Document> parsed = json::Document::parse(line);
  if (!parsed) {
    // A line that could not be read for want of memory is not a malformed line.
    if (json::isOutOfMemory(parsed.error())) {
      writer.write(errorReply(json::Raw{}, code::kInternalError, kOutOfMemoryText));
    } else {
      writer.write(parseErrorReply(), LineWriter::Kind::ParseErrorReply);
    }
    co_return;
  }
  // The id goes back exactly as it was written, and keys the call for its cancellation.
  std::string idText(json::memberText(line, "id").value_or(""));
  if (std::optional<std::string> idKey = longRunningRequestId(parsed->root(), line)) {
    auto document = std::make_shared<json::Document>(std::move(*parsed));
    ++callsRunning;
    asio::co_spawn(loop, serveLongRunning(std::move(document), std::move(*idKey), std::move(idText)),
                   asio::detached);
    co_return;
  }
  // Answered here, on the reading path: a quick method never waits on anything.
  auto call = std::make_shared<calls::Call>(std::move(idText));
  call->notify = [this](std::string notice) { writer.write(std::move(notice)); };
  Dispatched dispatched = co_await serveMessage(serving, call, parsed->root(), nullptr, line);
  answer(dispatched);
}

Async<void> Session::Run::serveLongRunning(std::shared_ptr<json::Document> document, std::string idKey,
                                           std::string idText) {
  auto call = std::make_shared<calls::Call>(std::move(idText), calls::Clock::now() + limits::kCallDeadline);
  call->notify = [this](std::string notice) { writer.write(std::move(notice)); };
  InFlightRequests::Handle handle = record->inFlight.begin(idKey, call);
  if (stopRequested) call->stop(calls::StopReason::Shutdown);
  Dispatched dispatched = co_await serveMessage(serving, call, document->root());
  record->inFlight.end(handle);
  document.reset();
  answer(dispatched);
  if (--callsRunning == 0) callsDone.cancel();
}

Async<void> Session::Run::waitForCalls(std::chrono::milliseconds limit) {
  asio::steady_timer grace(loop, limit);
  bool graceOver = false;
  grace.async_wait([&](boost::system::error_code waited) {
    if (waited) return;
    graceOver = true;
    callsDone.cancel();
  });
  while (callsRunning > 0 && !graceOver) {
    boost::system::error_code ignored;
    co_await callsDone.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    callsDone.expires_at(asio::steady_timer::time_point::max());
  }
  grace.cancel();
}

// What is queued goes out while its reader keeps taking bytes; a reader that takes none for the
// grace is given up on.
Async<void> Session::Run::finishWriting() {
  const bool drained = co_await writer.drained(owner.limits_.stopWriteGrace);
  if (!drained && !writer.failure()) writer.abandon();
}

Async<void> Session::Run::read() {
  while (!stopRequested) {
    Result<std::optional<InputLine>> line = co_await reader.next();
    if (stopRequested) break;
    if (!line) {
      owner.diagnostics_(fmt::format("Error reading input: {}", line.error().message()));
      if (outcome) outcome = std::move(line).error();
      break;
    }
    if (!line->has_value()) break;  // end of input, or closed after a failed write
    if ((*line)->tooLong) {
      writer.write(parseErrorReply(), LineWriter::Kind::ParseErrorReply);
    } else {
      co_await handleLine((*line)->text);
    }
  }
  if (stopRequested) co_return;  // the stop has its own ending
  // Whatever ended the reading, the calls in flight get their grace to be answered; then they
  // are stopped, which ends their transfers at once.
  co_await waitForCalls(owner.limits_.endOfInputGrace);
  stopEverything();
  co_await waitForCalls(owner.limits_.endOfInputGrace);
  co_await finishWriting();
}

Session::Session(ProtocolServer& server, DiagnosticLog diagnostics, logging::Logger* forwardedLog,
                 SessionLimits limits)
    : server_(server), diagnostics_(std::move(diagnostics)), forwardedLog_(forwardedLog), limits_(limits) {}

Status Session::run(std::stop_token stop, Stream input, Stream output, const std::function<void()>& started) {
  Run run(*this, input, output);
  std::shared_ptr<SessionRecord> record = run.record;
  server_.registerSession(record);
  run.writer.onFailure = [&run](const Error& error, LineWriter::Kind kind) { run.failed(error, kind); };
  run.writer.onNotificationFailure = [this](const Error& error) {
    diagnostics_(fmt::format("Error writing notification: {}", error.message()));
  };
  run.writer.onWritten = [&run] { run.pumpNotifications(); };
  std::shared_ptr<LoopMailbox> mailbox = run.mailbox;
  record->onNotification = [mailbox, &run] { mailbox->post([&run] { run.pumpNotifications(); }); };

  if (forwardedLog_ != nullptr) {
    logging::Logger& logger = *forwardedLog_;
    record->onLogLevel = [&logger](int severity) { logger.setObserverLevel(leastSevereLevelFor(severity)); };
    logger.setObserver([record](logging::Level level, std::string_view message, const calls::Call* call) {
      // A modern request's entries go to its own client only, when it asks for them (dispatch does).
      if ((call != nullptr && call->modern()) || clientSeverity(level) < record->logLevel()) return;
      // A full queue drops the entry: logging never waits for the client.
      (void)record->queueNotification(logNotificationLine(level, message));
    });
  }
  std::stop_callback onStop(stop, [mailbox, &run] {
    mailbox->post([&run] {
      if (run.stopRequested) return;
      run.stopRequested = true;
      if (run.outcome) run.outcome = makeError("context canceled");
      run.reader.close();
      run.stopEverything();
      run.writer.keepOnlyCurrentLine();
      asio::co_spawn(run.loop, run.finishWriting(), asio::detached);
    });
  });

  asio::co_spawn(run.loop, run.read(), asio::detached);
  if (started) started();
  run.loop.run();

  mailbox->close();
  if (forwardedLog_ != nullptr) {
    forwardedLog_->setObserverLevel(std::nullopt);
    forwardedLog_->setObserver({});
  }
  record->onNotification = {};
  record->closeNotifications();
  server_.unregisterSession(record->id);
  if (run.outcome && run.writer.failure()) run.outcome = *run.writer.failure();
  return std::move(run.outcome);
}

}  // namespace mcp
