// The fake registry's command line: its usage on request, and a refusal of what it does not know.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/process_util.h"

namespace {

struct UsageCase {
  std::vector<std::string> args;
  int exitStatus;
  std::string outStart;  // the start of standard output; "": it stays empty
  std::string err;       // all of standard error
};

TEST(FakeRegistryUsage, HelpGoesToStandardOutputAndMistakesToStandardError) {
  const std::string usage = "Usage: fake-registry [--routes FILE] [--fixtures DIR]";
  const std::vector<UsageCase> cases = {
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--port", "0", "--help"}, 0, usage, ""},
      {{"--bogus"}, 2, "", "fake-registry: unknown argument --bogus\n"},
      {{"--routes"}, 2, "", "fake-registry: missing value for --routes\n"},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.args[0]);
    testproc::ProcessResult result = testproc::runProcess(CORVANE_FAKE_REGISTRY_BINARY, {.args = c.args});
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    if (c.outStart.empty()) {
      EXPECT_EQ(result.out, "");
    } else {
      EXPECT_THAT(result.out, ::testing::StartsWith(c.outStart));
    }
    EXPECT_EQ(result.err, c.err);
  }
}

}  // namespace
