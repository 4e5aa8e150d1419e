/*
 * Drives the line-based transport over real descriptors, temporary files and pipes, and compares
 * the exact bytes that come out. The first tests run whole sessions on a shared server and look at
 * the replies, the returned status and the diagnostics. The later ones put a LineReader or
 * LineWriter on an event loop that the test runs itself, often with a plain thread at the other
 * end of the pipe. A thread that reads a pipe ends only at end of input, so the write end has to
 * be closed before that thread is joined.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "mcp/session.h"
#include "mcp/transport.h"
#include "tests/mcp_test_support.h"
#include "tests/owned_fd.h"

namespace {

constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr const char* kPong = R"({"jsonrpc":"2.0","id":1,"result":{}})";
// The reply to a line that is not exactly one JSON value: no id could be read from it, so the id
// is null.
constexpr const char* kParseError =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";

// An unlinked temporary file holding `content`, positioned at its start.
int temporaryFile(const std::string& content) {
  // A writable array, because mkstemp puts the name it chose over the six X.
  char path[] = "/tmp/mcp_transport_testXXXXXX";
  int fd = mkstemp(path);
  // The file lives on as long as its descriptor is open, so nothing is left behind even when a
  // test stops early.
  unlink(path);
  // EXPECT, since ASSERT returns without a value and cannot be used in a function that returns
  // one.
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  // The write left the position at the end, where a session would meet end of input at once.
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// Rewinds first and so moves the position the writer shares: call it once the writing is over, and
// only on a file, as a pipe cannot be rewound.
std::string readAll(int fd) {
  lseek(fd, 0, SEEK_SET);
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

// Reads byte by byte so that nothing after the line feed is taken and the next call starts at the
// next line. It blocks until a line is there; at end of input it returns what it has, which may be
// nothing.
std::string readLineFrom(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

class TransportTest : public ::testing::Test {
 protected:
  // Writing to a pipe without a reader raises SIGPIPE, which would end the test process. With the
  // signal ignored the write fails instead, with the "broken pipe" the tests look for.
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }

  // Every session works on the same `server_` and adds to the same `diagnostics_`, so tests that
  // run several sessions clear the list in between.
  mcp::Session transport() {
    return mcp::Session(server_, [this](std::string_view m) { diagnostics_.emplace_back(m); });
  }

  mcp::ProtocolServer server_{"corvane-mcp-server",
                              "0.1.0",
                              {mcp::withToolCapabilities(true), mcp::withResourceCapabilities(true, true)}};
  std::vector<std::string> diagnostics_;
};

// Six pieces of input give four replies. The blank line and the two values on one line are each
// answered with a parse error, while the notification and the unterminated last ping get nothing.
// Spaces, a tab and a carriage return around a message do no harm.
TEST_F(TransportTest, AnswersLineByLineAndDropsAnUnterminatedLastLine) {
  // Longer than any read chunk, so a line spans several reads.
  const std::string longId(300000, 'x');
  const std::string input = std::string(kPing) + "\n" +  //
                            "\n" +                       // blank line
                            " \t{\"jsonrpc\":\"2.0\",\"id\":\"" + longId + "\",\"method\":\"ping\"}\r\n" +
                            "{} {}\n" +  // two values
                            R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                            "\n" +
                            kPing;  // no line feed: never answered
  int in = temporaryFile(input);
  int out = temporaryFile("");
  auto t = transport();
  // An empty stop token can never ask for a stop, so this run ends at the end of the file, which
  // counts as success.
  Status result = t.run({}, {in, "/dev/stdin"}, {out, "/dev/stdout"});
  EXPECT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(readAll(out), std::string(kPong) + "\n" + kParseError + "\n" + R"({"jsonrpc":"2.0","id":")" +
                              longId +
                              R"(","result":{}})"
                              "\n" +
                              kParseError + "\n");
  // Parse errors are answered to the client and leave no diagnostic.
  EXPECT_TRUE(diagnostics_.empty());
  close(in);
  close(out);
}

// A read that fails ends the run with the error, which is also reported once as a diagnostic. The
// message names the label given with the descriptor, so the directory appears as /dev/stdin.
TEST_F(TransportTest, ReadErrorsEndTheRun) {
  struct Case {
    const char* label;
    int fd;
    std::string error;
  } cases[] = {
      {"closed descriptor", 1000, "read /dev/stdin: bad file descriptor"},
      {"directory", open("/tmp", O_RDONLY | O_DIRECTORY), "read /dev/stdin: is a directory"},
  };
  for (const Case& c : cases) {
    diagnostics_.clear();
    int out = temporaryFile("");
    auto t = transport();
    Status result = t.run({}, {c.fd, "/dev/stdin"}, {out, "/dev/stdout"});
    ASSERT_FALSE(result.ok()) << c.label;
    EXPECT_EQ(result.error().message(), c.error) << c.label;
    EXPECT_EQ(diagnostics_, std::vector<std::string>{"Error reading input: " + c.error}) << c.label;
    EXPECT_EQ(readAll(out), "") << c.label;
    close(out);
    // 1000 is only a number that is expected not to be open; the directory is the one descriptor
    // opened here.
    if (c.fd != 1000) close(c.fd);
  }
}

TEST_F(TransportTest, WriteFailuresEndTheRun) {
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {kPing, "failed to write response: write /dev/stdout: broken pipe"},
      {"not json", "write /dev/stdout: broken pipe"},  // the parse error reply carries no prefix
  };
  for (const Case& c : cases) {
    diagnostics_.clear();
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // No reader is left before the run begins, so the very first reply fails.
    close(pipeFds[0]);
    // The second line is there to show that the run is over after the first failure: going on
    // would add another diagnostic to the one expected.
    int in = temporaryFile(c.line + "\n" + kPing + "\n");
    auto t = transport();
    Status result = t.run({}, {in, "/dev/stdin"}, {pipeFds[1], "/dev/stdout"});
    ASSERT_FALSE(result.ok()) << c.line;
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(diagnostics_, std::vector<std::string>{"Error handling message: " + c.error});
    close(in);
    close(pipeFds[1]);
  }
}

// The input holds a complete ping, so an empty output shows that it was not answered. Unlike end
// of input, a stop makes the status a failure.
TEST_F(TransportTest, StopsBeforeReadingWhenAlreadyCancelled) {
  std::stop_source stop;
  stop.request_stop();
  int in = temporaryFile(std::string(kPing) + "\n");
  int out = temporaryFile("");
  auto t = transport();
  Status result = t.run(stop.get_token(), {in, "/dev/stdin"}, {out, "/dev/stdout"});
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(readAll(out), "");
  close(in);
  close(out);
}

TEST_F(TransportTest, SendsListChangeNoticesOnceInitialised) {
  int input[2], output[2];
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(pipe(output), 0);
  auto t = transport();
  Status result;
  // run() returns only when its input ends, so it gets a thread of its own. That thread writes
  // `result`, which is read only after the join.
  std::thread session([&] { result = t.run({}, {input[0], "/dev/stdin"}, {output[1], "/dev/stdout"}); });

  // Registered before initialize: no notice for this session.
  server_.registerTool({mcp::ToolDefinition{.name = "early"}, nullptr});
  std::string initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
                           "\n";
  ASSERT_EQ(write(input[1], initialize.data(), initialize.size()), static_cast<ssize_t>(initialize.size()));
  // This reply being the first line shows that registering "early" sent nothing. Waiting for it
  // also makes sure the session is initialised before "late" is registered; otherwise that notice
  // might not be sent.
  EXPECT_NE(readLineFrom(output[0]).find(R"("id":1,"result":{"protocolVersion")"), std::string::npos);

  server_.registerTool({mcp::ToolDefinition{.name = "late"}, nullptr});
  EXPECT_EQ(readLineFrom(output[0]),
            R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{}})");
  server_.registerTemplate({{"x://{a}", "X", "", ""}, nullptr});
  EXPECT_EQ(readLineFrom(output[0]),
            R"({"jsonrpc":"2.0","method":"notifications/resources/list_changed","params":{}})");

  // End of input is what lets run() return, so this has to come before the join.
  close(input[1]);
  session.join();
  EXPECT_TRUE(result.ok());
  close(input[0]);
  close(output[0]);
  close(output[1]);
}

// Three calls make five entries. The name is put before the text once per call, not once per
// entry, so "second" stands without it.
TEST(TransportDiagnostics, OneLogEntryPerLine) {
  int logFd = temporaryFile("");
  logging::Logger logger(logFd, logging::Level::Info);
  mcp::DiagnosticLog log = mcp::loggerDiagnostics(logger);
  log("Error reading input: read /dev/stdin: bad file descriptor");
  // The carriage return and line feed count as one break, and the line feed at the end adds no
  // empty entry.
  log("first\r\nsecond\n");
  // With the 11 characters of the name this is 70011 characters, cut into one entry of 65536 and
  // one of 4475.
  log(std::string(70000, 'a'));

  std::string written = readAll(logFd);
  std::vector<std::string> messages;
  for (size_t start = 0; start < written.size();) {
    size_t end = written.find('\n', start);
    std::string line = written.substr(start, end - start);
    // Takes everything after "msg=" to the end of the line, quotes included, so the message has to
    // be the last field of an entry.
    messages.push_back(line.substr(line.find("msg=") + 4));
    EXPECT_NE(line.find(" level=info "), std::string::npos) << line;
    start = end + 1;
  }
  std::string longText = "stdioserver" + std::string(70000, 'a');
  EXPECT_EQ(messages, (std::vector<std::string>{
                          R"("stdioserverError reading input: read /dev/stdin: bad file descriptor")",
                          "stdioserverfirst",
                          "second",
                          longText.substr(0, 65536),
                          longText.substr(65536),
                      }));
  close(logFd);
}

// ---- LineReader and LineWriter on an event loop

using namespace std::chrono_literals;

// A pipe whose ends close with it.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    readEnd = OwnedFd(fds[0]);
    writeEnd = OwnedFd(fds[1]);
  }
  // Either end may be closed early with reset(): closing the write end gives the reader its end of
  // input, closing the read end makes writes fail.
  OwnedFd readEnd;
  OwnedFd writeEnd;
};

// Every line up to the end of input (at most 100), a dropped one as "<too long>", an error as
// "error: …".
Async<std::vector<std::string>> readLines(mcp::LineReader& reader) {
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i) {
    // Three outcomes: an error, an empty optional for the end of input, or a line. Only the last
    // one keeps the loop going.
    Result<std::optional<mcp::InputLine>> line = co_await reader.next();
    if (!line) {
      lines.push_back("error: " + line.error().message());
      break;
    }
    if (!line->has_value()) break;
    lines.push_back((*line)->tooLong ? "<too long>" : std::string((*line)->text));
  }
  co_return lines;
}

// Everything written to `fd` until its write end is closed, taken in small reads with a pause
// after every `pauseEvery` bytes, as a slow client takes its replies.
std::string drainSlowly(int fd, size_t pauseEvery, std::chrono::milliseconds pause = 1ms) {
  std::string out;
  char buffer[4096];
  size_t sincePause = 0;
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    out.append(buffer, static_cast<size_t>(n));
    sincePause += static_cast<size_t>(n);
    // Counts from zero again after each pause. With 16384 and full reads of 4096 bytes, the pause
    // comes after every fourth read.
    if (sincePause >= pauseEvery) {
      sincePause = 0;
      std::this_thread::sleep_for(pause);
    }
  }
  return out;
}

// Tells how much waits unread without taking any of it; -1 on failure, so a test for more than 0
// is not misled.
int bytesInPipe(int fd) {
  int available = 0;
  return ioctl(fd, FIONREAD, &available) == 0 ? available : -1;
}

class LineIoTest : public ::testing::Test {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
  // Run only from the test's own thread, so callbacks and coroutines can share plain variables
  // with the test without locks.
  boost::asio::io_context loop_;
};

TEST_F(LineIoTest, ReaderTakesLinesAsTheyComeThroughAPipe) {
  const std::string longLine(300000, 'l');
  struct Case {
    const char* label;
    std::vector<std::string> pieces;  // written one after another, with a pause between them
    // Counts the bytes before the line feed: "sixteen-bytes-16" is 16 bytes and passes, the 17 of
    // "seventeen-bytes17" do not. A line over the limit is dropped, and the one after it is read
    // as usual.
    std::size_t maxLine;
    std::vector<std::string> lines;
  } cases[] = {
      {"lines in one write", {"1\n2\n\n3\n"}, 16, {"1", "2", "", "3"}},
      {"a line cut between writes", {"sp", "lit\nne", "xt\n"}, 16, {"split", "next"}},
      {"a carriage return is the line's own", {"x\r\n"}, 16, {"x\r"}},
      {"exactly the limit", {"sixteen-bytes-16\n"}, 16, {"sixteen-bytes-16"}},
      {"one byte over the limit", {"seventeen-bytes17\nafter\n"}, 16, {"<too long>", "after"}},
      {"far over the limit, over many reads", {longLine + "\nnext\n"}, 16, {"<too long>", "next"}},
      {"over the limit before its end arrives", {longLine, longLine + "\nz\n"}, 16, {"<too long>", "z"}},
      {"a long line within the limit, over many reads",
       {longLine.substr(0, 100000), longLine.substr(100000) + "\n"},
       limits::kMaxInputLineBytes,
       {longLine}},
      {"an unterminated last line is dropped", {"a\nrest"}, 16, {"a"}},
      {"only an unterminated line", {"rest"}, 16, {}},
      {"no input", {}, 16, {}},
  };
  for (const Case& c : cases) {
    Pipe pipe;
    mcp::LineReader reader(loop_, {pipe.readEnd.get(), "/dev/stdin"}, c.maxLine);
    // Writes from a thread because a piece of 300000 bytes can be more than the pipe holds: the
    // write would then block until the loop, run below, has read some of it.
    std::thread writer([&] {
      for (const std::string& piece : c.pieces) {
        EXPECT_EQ(write(pipe.writeEnd.get(), piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        // Gives the loop time to read one piece before the next arrives, so that a line really is
        // cut between reads.
        std::this_thread::sleep_for(2ms);
      }
      // This is the end of input that readLines waits for.
      pipe.writeEnd.reset();
    });
    std::optional<std::vector<std::string>> lines = mcptest::runOn(loop_, readLines(reader));
    if (!lines) pipe.readEnd.reset();  // the writer may wait on a full pipe: let it fail instead
    writer.join();
    ASSERT_TRUE(lines.has_value()) << c.label;
    EXPECT_EQ(*lines, c.lines) << c.label;
  }
}

TEST_F(LineIoTest, ClosingTheReaderEndsAWaitingAndEveryLaterRead) {
  Pipe pipe;
  mcp::LineReader reader(loop_, {pipe.readEnd.get(), "/dev/stdin"});
  auto waiting = mcptest::start(loop_, reader.next());
  mcptest::settle(loop_);
  // Shows that the read is truly waiting, so the close below meets a pending read and not one that
  // has yet to start.
  EXPECT_FALSE(waiting->has_value());
  reader.close();
  ASSERT_TRUE(mcptest::runUntil(loop_, 5s, [&] { return waiting->has_value(); }));
  ASSERT_TRUE(waiting->value().ok());
  // Closing looks like the end of input: a good result without a line, not an error.
  EXPECT_FALSE(waiting->value()->has_value());

  // The pipe is still open and now has a line to give, yet the closed reader must not take it: the
  // list below stays empty.
  ASSERT_EQ(write(pipe.writeEnd.get(), "late\n", 5), 5);
  std::optional<std::vector<std::string>> after = mcptest::runOn(loop_, readLines(reader), 5s);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, std::vector<std::string>{});
}

// Lines of many sizes, queued at once, reach a reader that takes them slowly whole and in order,
// while the loop goes on with other work.
TEST_F(LineIoTest, WriterKeepsOrderAndWholeLinesUnderASlowReader) {
  Pipe pipe;
  std::string expected;
  int written = 0;
  {
    mcp::LineWriter writer(loop_, {pipe.writeEnd.get(), "/dev/stdout"});
    writer.onWritten = [&] { ++written; };
    for (int i = 0; i < 300; ++i) {
      std::string line =
          std::to_string(i) + ":" + std::string(static_cast<size_t>(i * 37 % 20000), 'a' + i % 26);
      expected += line + "\n";
      writer.write(std::move(line));
    }
    // write() only queues: the loop has not run yet, so all 300 lines are still there.
    EXPECT_EQ(writer.queuedLines(), 300u);
    std::string received;
    std::thread reader([&] { received = drainSlowly(pipe.readEnd.get(), 16384); });

    // Other work on the loop: a timer every 5 ms.
    int ticks = 0;
    bool done = false;
    // The coroutine uses the lambda's captures each time it resumes, so the lambda is kept in a
    // named variable that outlives it.
    auto ticker = [&]() -> Async<int> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      for (int i = 0; i < 10000 && !done; ++i) {
        timer.expires_after(5ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
        ++ticks;
      }
      co_return ticks;
    };
    auto ticking = mcptest::start(loop_, ticker());
    // Two limits: 5 s is the grace for a reader that takes nothing, 60 s bounds the whole wait. An
    // empty result means the second ran out; the bool inside tells whether everything was written.
    std::optional<bool> drained = mcptest::runOn(loop_, writer.drained(5s), 60s);
    done = true;
    // Lets the ticker see `done` and finish before the variables it refers to go away.
    mcptest::runUntil(loop_, 1s, [&] { return ticking->has_value(); });
    ASSERT_TRUE(drained.has_value());
    EXPECT_TRUE(*drained);
    EXPECT_TRUE(writer.idle());
    EXPECT_FALSE(writer.failure().has_value());
    EXPECT_EQ(writer.bytesWritten(), expected.size());
    pipe.writeEnd.reset();
    reader.join();
    EXPECT_EQ(received.size(), expected.size());
    // Compared with == inside EXPECT_TRUE so that a failure does not print both texts, over 1.6
    // million characters each.
    EXPECT_TRUE(received == expected) << "the lines arrived out of order or cut";
    // The reader alone pauses about 100 times for at least 1 ms, time enough for many ticks of 5
    // ms; 3 leaves room for a slow machine.
    EXPECT_GE(ticks, 3) << "the loop was held while the reader was slow";
  }
  EXPECT_EQ(written, 300);
}

// A reader that keeps taking bytes, however slowly, is waited for: the grace runs from the last
// bytes it took, not from the start of a line.
TEST_F(LineIoTest, WriterWaitsForASlowReaderThatKeepsTaking) {
  Pipe pipe;
  mcp::LineWriter writer(loop_, {pipe.writeEnd.get(), "/dev/stdout"});
  const std::string line(4 << 20, 's');
  writer.write(line);
  // About 64 KiB every 10 ms: some 700 ms for the line, each pause far within the grace.
  std::string received;
  std::thread reader([&] { received = drainSlowly(pipe.readEnd.get(), 65536, 10ms); });
  // The 4 MiB take 64 pauses of 10 ms, so at least 640 ms or so, far more than the grace of 250
  // ms. The result can be true only because the grace starts anew whenever bytes are taken.
  std::optional<bool> drained = mcptest::runOn(loop_, writer.drained(250ms), 30s);
  pipe.writeEnd.reset();
  reader.join();
  ASSERT_TRUE(drained.has_value());
  EXPECT_TRUE(*drained) << "given up on a reader that was taking the line";
  EXPECT_TRUE(received == line + "\n") << received.size() << " bytes of " << line.size() + 1;
}

// A reader that went away: the first failed reply is reported once, and nothing is written after.
TEST_F(LineIoTest, WriterReportsAFailedWriteOnceAndDropsTheRest) {
  Pipe pipe;
  pipe.readEnd.reset();
  mcp::LineWriter writer(loop_, {pipe.writeEnd.get(), "/dev/stdout"});
  std::vector<std::string> failures;
  std::vector<std::string> noticeFailures;
  // Called for "first" alone. "second" is dropped without a callback, and the lines below are
  // written without a kind, which makes them replies.
  writer.onFailure = [&](const Error& error, mcp::LineWriter::Kind kind) {
    failures.push_back(error.message() + (kind == mcp::LineWriter::Kind::Reply ? " (reply)" : " (other)"));
  };
  writer.onNotificationFailure = [&](const Error& error) { noticeFailures.push_back(error.message()); };
  // A notice that cannot be written is passed over: the reply after it is still tried.
  writer.write("notice", mcp::LineWriter::Kind::Notification);
  writer.write("first");
  writer.write("second");
  ASSERT_TRUE(mcptest::runUntil(loop_, 5s, [&] { return writer.idle(); }));
  EXPECT_EQ(noticeFailures, std::vector<std::string>{"write /dev/stdout: broken pipe"});
  EXPECT_EQ(failures, std::vector<std::string>{"write /dev/stdout: broken pipe (reply)"});
  ASSERT_TRUE(writer.failure().has_value());
  EXPECT_EQ(writer.failure()->message(), "write /dev/stdout: broken pipe");
  writer.write("third");
  writer.write("late notice", mcp::LineWriter::Kind::Notification);
  // True without running the loop: after the failure a new line is dropped at once instead of
  // being queued.
  EXPECT_TRUE(writer.idle());
  std::optional<bool> drained = mcptest::runOn(loop_, writer.drained(1s), 5s);
  ASSERT_TRUE(drained.has_value());
  // Nothing is queued any more, but lines were lost, so the answer is false.
  EXPECT_FALSE(*drained);
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_EQ(noticeFailures.size(), 1u);
}

// At a stop the line being written goes out whole and the queued ones are dropped; a reader that
// takes nothing for the grace is given up on.
TEST_F(LineIoTest, WriterFinishesTheCurrentLineOrGivesUpOnAReaderThatTakesNothing) {
  // 1 MiB is more than a pipe holds by default, so the writer is sure to be stuck in the middle of
  // this line until someone reads.
  const std::string current(1 << 20, 'c');
  {
    Pipe pipe;
    mcp::LineWriter writer(loop_, {pipe.writeEnd.get(), "/dev/stdout"});
    writer.write(current);
    writer.write("dropped one");
    writer.write("dropped two");
    // The pipe fills up with the start of the line; the rest waits for the reader.
    ASSERT_TRUE(mcptest::runUntil(loop_, 5s, [&] { return bytesInPipe(pipe.readEnd.get()) > 0; }));
    // The line being written still counts as queued, together with the two behind it.
    ASSERT_EQ(writer.queuedLines(), 3u);
    writer.keepOnlyCurrentLine();
    std::string received;
    // Started only after the queue was cut, so the writer is still in the middle of its line when
    // keepOnlyCurrentLine() is called.
    std::thread reader([&] { received = drainSlowly(pipe.readEnd.get(), 1 << 20); });
    std::optional<bool> drained = mcptest::runOn(loop_, writer.drained(5s), 30s);
    pipe.writeEnd.reset();
    reader.join();
    ASSERT_TRUE(drained.has_value());
    EXPECT_TRUE(*drained);
    EXPECT_TRUE(received == current + "\n") << received.size() << " bytes";
  }
  {
    Pipe pipe;
    mcp::LineWriter writer(loop_, {pipe.writeEnd.get(), "/dev/stdout"});
    writer.write(current);
    const auto started = std::chrono::steady_clock::now();
    std::optional<bool> drained = mcptest::runOn(loop_, writer.drained(100ms), 10s);
    ASSERT_TRUE(drained.has_value());
    EXPECT_FALSE(*drained);
    // Well under the 10 s given to runOn, so it was the grace of 100 ms that ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    writer.abandon();
    // The loop has to run for the given-up write to end; only then is the writer idle and its
    // failure looked at.
    ASSERT_TRUE(mcptest::runUntil(loop_, 5s, [&] { return writer.idle(); }));
    ASSERT_TRUE(writer.failure().has_value());
    EXPECT_EQ(writer.failure()->message(), "output abandoned: its reader took nothing");
    writer.write("after");
    EXPECT_TRUE(writer.idle());
  }
}

}  // namespace
