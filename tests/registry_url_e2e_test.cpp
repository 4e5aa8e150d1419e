// CORVANE_REGISTRY_URL as the built program meets it: a bad value stops both commands at start, and a
// password in a good one never reaches a log line, a log notification or an error reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/jsonrpc_lines.h"
#include "tests/process_util.h"
#include "tests/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct StartCase {
  std::vector<std::string> args;
  std::string value;
  std::string fatal;  // the fatal line after its time stamp
};

TEST(RegistryUrlEndToEnd, AnInvalidValueEndsEitherCommandAtStartWithOneFatalLine) {
  const std::string noScheme = "\"127.0.0.1:45563\": expected http://HOST[:PORT] or https://HOST[:PORT]";
  const std::string path =
      "\"http://user:***@mirror/v1\": a base address has no path, query or fragment: scheme://host[:port]";
  const std::vector<StartCase> cases = {
      {{"stdio"}, "127.0.0.1:45563", "failed to run stdio server:invalid CORVANE_REGISTRY_URL " + noScheme},
      {{"http", "--listen", "127.0.0.1:0"},
       "127.0.0.1:45563",
       "failed to run http server:invalid CORVANE_REGISTRY_URL " + noScheme},
      {{"stdio"},
       "http://user:secret@mirror/v1",
       "failed to run stdio server:invalid CORVANE_REGISTRY_URL " + path},
      {{"http", "--listen", "127.0.0.1:0"},
       "http://user:secret@mirror/v1",
       "failed to run http server:invalid CORVANE_REGISTRY_URL " + path},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.value);
    testproc::ProcessOptions options = jsonrpc::stdioOptions(c.value);
    options.args = c.args;
    options.unsetEnv.push_back("CORVANE_MCP_TOKEN");
    // Input left open: stdio must not wait for it, nor http for a signal.
    testproc::RunningProcess server(CORVANE_SERVER_BINARY, options);
    EXPECT_TRUE(server.endsWithin(10s));
    testproc::ProcessResult end = server.wait(1s);
    EXPECT_EQ(end.exitStatus, 1);
    EXPECT_EQ(end.out, "");
    ASSERT_GE(end.err.size(), 20u) << end.err;
    EXPECT_THAT(end.err.substr(0, 20), ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} "));
    EXPECT_EQ(end.err.substr(20), c.fatal + "\n");
  }
}

class RegistryPasswordEndToEnd : public TempDir {};

// Port 9 on loopback refuses: the failed request's error names its URL.
TEST_F(RegistryPasswordEndToEnd, NeverShowsInTheLogFileNotificationsOrErrorReplies) {
  const std::string log = path("server.log");
  testproc::ProcessOptions options = jsonrpc::stdioOptions("http://reader:s3cret-pw@127.0.0.1:9");
  options.args = {"stdio", "--log-file", log};
  const std::string input = jsonrpc::initialize() + "\n" + std::string(jsonrpc::kInitialized) + "\n" +
                            jsonrpc::request(2, "logging/setLevel", R"({"level":"debug"})") + "\n" +
                            jsonrpc::toolCall(3, "getProviderDocs", R"({"providerDocID":"1"})") + "\n" +
                            jsonrpc::resourceRead(4, "registry://providers/acme/name/widgets/version/1.0.0") +
                            "\n";
  testproc::ProcessResult end = testproc::runProcess(CORVANE_SERVER_BINARY, options, input);
  ASSERT_EQ(end.exitStatus, 0) << end.err;
  const std::string logged = readTestFile(log);
  const std::string shown = "http://reader:***@127.0.0.1:9/v2/provider-docs/1";
  EXPECT_THAT(logged, HasSubstr("Requested URL: " + shown));
  EXPECT_THAT(logged, HasSubstr("Get \\\"" + shown + "\\\": "));
  EXPECT_THAT(end.out, HasSubstr(R"("method":"notifications/message")"));
  EXPECT_THAT(end.out, HasSubstr("Requested URL: " + shown));
  std::optional<std::string> failedCall;
  for (const std::string& line : jsonrpc::completeLines(end.out)) {
    if (jsonrpc::numericId(line) == 3.0) failedCall = line;
  }
  ASSERT_TRUE(failedCall) << end.out;
  EXPECT_THAT(jsonrpc::readReply(*failedCall).errorMessage, HasSubstr("Get \"" + shown + "\": "));
  for (const std::string& text : {logged, end.out, end.err}) EXPECT_THAT(text, Not(HasSubstr("s3cret")));
}

}  // namespace
