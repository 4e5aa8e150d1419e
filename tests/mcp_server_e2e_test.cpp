// The assembled server binary over its standard streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/golden.h"
#include "tests/jsonrpc_lines.h"
#include "tests/loopback.h"

namespace {

using namespace std::chrono_literals;

// The trailing newline is part of the text, so a wait for it on standard error ends only when the
// whole line has arrived.
constexpr const char* kBanner = "Orvix Corvane MCP Server running on stdio\n";
const std::string kInitializeReply = golden("mcp/initialize_reply.json");

using jsonrpc::stdioOptions;

// The whole session goes in as one block of input, and the collected output is compared with the
// replies joined from the table. No request waits for the reply before it, so the table must not
// hold one that depends on having seen an earlier answer.
TEST(ServerEndToEnd, AnswersASessionAndEndsAtEndOfInput) {
  struct Exchange {
    std::string request;
    std::string reply;  // empty: no reply expected
  } exchanges[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
       kInitializeReply},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} {"jsonrpc":"2.0","id":2,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"jsonrpc":"2.0","id":"s-1","method":"ping"})", R"({"jsonrpc":"2.0","id":"s-1","result":{}})"},
      // A number id comes back as it was written, digits and all.
      {R"({"jsonrpc":"2.0","id":7.0,"method":"ping"})", R"({"jsonrpc":"2.0","id":7.0,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":12345678901234567890,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":12345678901234567890,"result":{}})"},
      {R"({"id":3,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}})"},
      {R"({"method":"notifications/initialized"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"completion/complete"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method completion/complete not found"}})"},
      {R"({"jsonrpc":"2.0","id":11,"method":"resources/subscribe","params":{"uri":"registry://providersproviders/official"}})",
       R"({"jsonrpc":"2.0","id":11,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":12,"method":"resources/unsubscribe","params":{"uri":"registry://providersproviders/official"}})",
       R"({"jsonrpc":"2.0","id":12,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":13,"method":"resources/subscribe","params":{}})",
       R"({"jsonrpc":"2.0","id":13,"error":{"code":-32602,"message":"uri is required"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"prompts not supported"}})"},
      {R"({"jsonrpc":"2.0","id":6,"result":{}})", ""},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/list","params":{"cursor":"%"}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"illegal base64 data at input byte 0"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"tool 'nope' not found: tool not found"}})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"resources/read","params":{"uri":"registry://providers/quillon/name/aws"}})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32002,"message":"handler not found for resource URI 'registry://providers/quillon/name/aws': resource not found"}})"},
  };
  // Each request becomes one line, including the empty one, which is sent as a bare newline and
  // must earn a parse error. Entries without a reply add nothing to `expected`, so an answer to a
  // notification or to a stray result shows up as a surplus line.
  std::string input, expected;
  for (const Exchange& e : exchanges) {
    input += e.request + "\n";
    if (!e.reply.empty()) expected += e.reply + "\n";
  }
  input += R"({"jsonrpc":"2.0","id":99,"method":"ping"})";  // unterminated: never answered

  testproc::ProcessResult result = testproc::runProcess(CORVANE_SERVER_BINARY, stdioOptions(), input, 30s);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // The tool call and the resource read run on workers, so their replies may overtake each other.
  EXPECT_EQ(jsonrpc::replyLinesById(result.out), jsonrpc::replyLinesById(expected));
  // `rfind` with position 0 can match only at the very start, so this is a prefix test: the banner
  // comes first and log lines may follow it.
  EXPECT_EQ(result.err.rfind(kBanner, 0), 0u) << result.err;
}

TEST(ServerEndToEnd, ListsTheRegisteredCatalogue) {
  std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
      "\n"
      // base64 of "moduleDetails": the tools after it.
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"bW9kdWxlRGV0YWlscw=="}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"resources/templates/list"})"
      "\n";
  testproc::ProcessResult result = testproc::runProcess(CORVANE_SERVER_BINARY, stdioOptions(), input, 30s);
  // Fatal checks here and on the reply count, because the code below indexes `replies[0]` to
  // `replies[2]`. Those positions also rely on the three list requests being answered in the order
  // sent.
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  std::vector<std::string> replies = jsonrpc::completeLines(result.out);
  ASSERT_EQ(replies.size(), 3u) << result.out;

  // Collects tool names by plain text search. The leading comma in the pattern means a "name" key
  // is found only when it is not the first key of its object.
  auto namesIn = [](const std::string& reply) {
    std::vector<std::string> names;
    for (size_t at = reply.find(",\"name\":\""); at != std::string::npos;
         at = reply.find(",\"name\":\"", at + 1)) {
      // The pattern `,"name":"` is 9 characters long, so a match at 40 puts the first letter of
      // the name at 49; the name then runs up to the next quote.
      size_t start = at + 9;
      names.push_back(reply.substr(start, reply.find('"', start) - start));
    }
    return names;
  };
  EXPECT_EQ(namesIn(replies[0]), (std::vector<std::string>{"getProviderDocs", "moduleDetails",
                                                           "resolveProviderDocID", "searchModules"}));
  // Compares the reply character for character, so the order of the tools, the order of their keys
  // and the spacing all count. A tool added to the server needs its golden text placed here in
  // name order.
  EXPECT_EQ(replies[0], R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)" +
                            golden("tools/getProviderDocs.json") + "," + golden("tools/moduleDetails.json") +
                            "," + golden("tools/resolveProviderDocID.json") + "," +
                            golden("tools/searchModules.json") + "]}}");
  // The cursor names the last tool already seen and is itself excluded: after "moduleDetails", two
  // of the four names remain.
  EXPECT_EQ(namesIn(replies[1]), (std::vector<std::string>{"resolveProviderDocID", "searchModules"}));
  // All four tools fit on one page, so no cursor is offered for a further one.
  EXPECT_EQ(replies[0].find("nextCursor"), std::string::npos);
  EXPECT_NE(
      replies[2].find(R"("uriTemplate":"registry://providers/{namespace}/name/{name}/version/{version}")"),
      std::string::npos)
      << replies[2];
}

TEST(ServerEndToEnd, StopSignalsEndTheRunAtOnce) {
  // Takes connections and never answers, so a registry call hangs.
  LoopbackListener registry(16);
  struct Case {
    const char* label;
    int signal;
    bool handlerRunning;
  } cases[] = {
      {"SIGINT while reading", SIGINT, false},
      {"SIGTERM while reading", SIGTERM, false},
      {"SIGTERM during a registry call", SIGTERM, true},
  };
  // Each case needs its own server, since the signal ends it. A failed ASSERT leaves the whole
  // test, so later cases are then not run.
  for (const Case& c : cases) {
    testproc::RunningProcess server(CORVANE_SERVER_BINARY, stdioOptions(registry.url()));
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.waitForStderr(kBanner, 10s)) << c.label;
    // The answered ping shows that the server is already serving requests, not just starting up,
    // when the signal arrives.
    ASSERT_TRUE(server.writeLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
    ASSERT_EQ(server.readLine(10s), std::optional<std::string>(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
    if (c.handlerRunning) {
      ASSERT_TRUE(server.writeLine(
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"searchModules","arguments":{"moduleQuery":"vpc"}}})"));
      // The hanging call produces no output to wait for, so a pause gives it time to get under way
      // before the signal.
      std::this_thread::sleep_for(300ms);
    }
    // Taken before the signal is sent, so the measured time covers the whole shutdown.
    auto sent = std::chrono::steady_clock::now();
    server.sendSignal(c.signal);
    ASSERT_TRUE(server.waitForStderr("shutting down server...", 5s))
        << c.label << ": " << server.stderrSoFar();
    testproc::ProcessResult end = server.wait(5s);
    EXPECT_FALSE(end.timedOut) << c.label;
    // Zero here means the process left by its own exit; a signal left at its default action would
    // have killed it and been reported instead.
    EXPECT_EQ(end.termSignal, 0) << c.label;
    EXPECT_EQ(end.exitStatus, 0) << c.label << ": " << end.err;
    // This is the real limit. The 5s waits above are looser, so a server that takes 4s gets
    // through them and fails here with its label.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s) << c.label;
    EXPECT_NE(end.err.find("level=info msg=\"shutting down server...\""), std::string::npos) << end.err;
    // The output still includes the ping reply that `readLine` returned earlier. Nothing may
    // follow it: the interrupted call with id 2 gets no reply.
    EXPECT_EQ(end.out, R"({"jsonrpc":"2.0","id":1,"result":{}})"
                       "\n")
        << c.label;
  }
}

// The standard-stream faults the server meets at start or while it runs.
enum class Streams { BrokenStdout, ClosedStdin, DirectoryStdin };

// Runs the server with `input` on standard input (when it is open) and returns what it wrote to
// standard error and how it ended. SIGPIPE is at its default: ignoring it must be the server's doing.
testproc::ProcessResult runWithStreams(Streams streams, const std::string& input) {
  testproc::ProcessOptions options = stdioOptions();
  // Standard input has to be chosen before the child starts, whereas the broken output is made
  // afterwards by closing this side's end of the pipe.
  if (streams == Streams::ClosedStdin) options.in = testproc::Stream::closed();
  // Opening a directory read-only succeeds; it is the server's first read that fails.
  if (streams == Streams::DirectoryStdin) options.in = testproc::Stream::file("/", O_RDONLY | O_DIRECTORY);
  testproc::Child server(CORVANE_SERVER_BINARY, options);
  // Must come before the request is written. Otherwise the server could answer while the pipe
  // still has a reader, and its write would succeed.
  if (streams == Streams::BrokenStdout) server.close(STDOUT_FILENO);  // nobody reads the replies
  // A negative descriptor means there is no pipe to write to. The `!` is there because GCC can
  // warn about an unused `write` result even under a plain `(void)` cast.
  if (server.fd(STDIN_FILENO) >= 0) (void)!write(server.fd(STDIN_FILENO), input.data(), input.size());
  server.close(STDIN_FILENO);
  // Standard error is drained before the wait, since a child blocked on a full pipe would never
  // exit.
  testproc::PipeReader err(server.fd(STDERR_FILENO));
  err.readToEnd(30s);
  testproc::Ending ending = server.wait(30s);
  // Only these three fields are filled in; `out` stays empty, so callers cannot check replies
  // through this result.
  testproc::ProcessResult result;
  result.err = err.text();
  result.exitStatus = ending.exitStatus;
  result.termSignal = ending.termSignal;
  return result;
}

TEST(ServerEndToEnd, StreamFailuresEndWithTheFatalLine) {
  struct Case {
    const char* label;
    Streams streams;
    std::string cause;
  } cases[] = {
      {"stdout closed by the reader", Streams::BrokenStdout,
       "failed to write response: write /dev/stdout: broken pipe"},
      {"stdin closed", Streams::ClosedStdin, "read /dev/stdin: bad file descriptor"},
      {"stdin is a directory", Streams::DirectoryStdin, "read /dev/stdin: is a directory"},
  };
  for (const Case& c : cases) {
    // With standard output broken, the ping is what triggers the failure, as the server has to
    // attempt a reply. In the other two cases reading fails before any request is seen.
    testproc::ProcessResult result = runWithStreams(c.streams, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                                               "\n");
    // For the broken output this shows that SIGPIPE did not kill the server: the write returned an
    // error, which became exit status 1.
    EXPECT_EQ(result.termSignal, 0) << c.label;
    EXPECT_EQ(result.exitStatus, 1) << c.label << ": " << result.err;
    // The leading space lets other text come before the message on its line, while the newline
    // requires the cause to end it.
    EXPECT_NE(result.err.find(" failed to run stdio server:error running server: " + c.cause + "\n"),
              std::string::npos)
        << c.label << ": " << result.err;
    // The log line names the side that failed. A closed stdin, for example, gives
    // "stdioserverError reading input: read /dev/stdin: bad file descriptor".
    const std::string diagnostic = c.streams == Streams::BrokenStdout ? "stdioserverError handling message: "
                                                                      : "stdioserverError reading input: ";
    EXPECT_NE(result.err.find("level=info msg=\"" + diagnostic + c.cause + "\""), std::string::npos)
        << c.label << ": " << result.err;
  }
}

}  // namespace
