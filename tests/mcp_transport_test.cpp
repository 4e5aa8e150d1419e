#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "mcp/session.h"

namespace {

constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr const char* kPong = R"({"jsonrpc":"2.0","id":1,"result":{}})";
constexpr const char* kParseError =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";

// An unlinked temporary file holding `content`, positioned at its start.
int temporaryFile(const std::string& content) {
  char path[] = "/tmp/mcp_transport_testXXXXXX";
  int fd = mkstemp(path);
  unlink(path);
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string readAll(int fd) {
  lseek(fd, 0, SEEK_SET);
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

std::string readLineFrom(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }

  mcp::Session transport() {
    return mcp::Session(server_, [this](std::string_view m) { diagnostics_.emplace_back(m); });
  }

  mcp::ProtocolServer server_{"corvane-mcp-server",
                              "0.1.0",
                              {mcp::withToolCapabilities(true), mcp::withResourceCapabilities(true, true)}};
  std::vector<std::string> diagnostics_;
};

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
  Status result = t.run({}, {in, "/dev/stdin"}, {out, "/dev/stdout"});
  EXPECT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(readAll(out), std::string(kPong) + "\n" + kParseError + "\n" + R"({"jsonrpc":"2.0","id":")" +
                              longId +
                              R"(","result":{}})"
                              "\n" +
                              kParseError + "\n");
  EXPECT_TRUE(diagnostics_.empty());
  close(in);
  close(out);
}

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
    close(pipeFds[0]);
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
  std::thread session([&] { result = t.run({}, {input[0], "/dev/stdin"}, {output[1], "/dev/stdout"}); });

  // Registered before initialize: no notice for this session.
  server_.registerTool({mcp::ToolDefinition{.name = "early"}, nullptr});
  std::string initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
                           "\n";
  ASSERT_EQ(write(input[1], initialize.data(), initialize.size()), static_cast<ssize_t>(initialize.size()));
  EXPECT_NE(readLineFrom(output[0]).find(R"("id":1,"result":{"protocolVersion")"), std::string::npos);

  server_.registerTool({mcp::ToolDefinition{.name = "late"}, nullptr});
  EXPECT_EQ(readLineFrom(output[0]),
            R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{}})");
  server_.registerTemplate({{"x://{a}", "X", "", ""}, nullptr});
  EXPECT_EQ(readLineFrom(output[0]),
            R"({"jsonrpc":"2.0","method":"notifications/resources/list_changed","params":{}})");

  close(input[1]);
  session.join();
  EXPECT_TRUE(result.ok());
  close(input[0]);
  close(output[0]);
  close(output[1]);
}

TEST(TransportDiagnostics, OneLogEntryPerLine) {
  int logFd = temporaryFile("");
  logging::Logger logger(logFd, logging::Level::Info);
  mcp::DiagnosticLog log = mcp::loggerDiagnostics(logger);
  log("Error reading input: read /dev/stdin: bad file descriptor");
  log("first\r\nsecond\n");
  log(std::string(70000, 'a'));

  std::string written = readAll(logFd);
  std::vector<std::string> messages;
  for (size_t start = 0; start < written.size();) {
    size_t end = written.find('\n', start);
    std::string line = written.substr(start, end - start);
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

}  // namespace
