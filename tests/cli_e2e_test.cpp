// The built program's command line, run as a user would: exact bytes on both streams and the status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/golden.h"
#include "tests/process_util.h"
#include "tests/temp_dir.h"
#include "version/version.h"

namespace {

using testproc::ProcessOptions;
using testproc::ProcessResult;
using testproc::RunningProcess;
using testproc::runProcess;
using namespace std::chrono_literals;

// Starts the server binary in a child process and compares its output, errors and exit status with
// golden files or literal text. run() passes arguments directly, while shell() goes through a
// shell for what needs one: merged streams, a umask, completion scripts. The log file tests work
// in a temporary directory from their fixture.
const std::string kServer = CORVANE_SERVER_BINARY;
// Cut from the help golden file, so the usage in error reports is checked against the same text as
// --help. It is computed before any test runs.
const std::string kStdioUsage = usageOfHelp(golden("cli/stdio_help.txt"));

ProcessResult run(std::vector<std::string> args) { return runProcess(kServer, {.args = std::move(args)}); }

// Runs a shell script with the server's path in $SERVER.
ProcessResult shell(const std::string& shellPath, const std::string& script) {
  // The path travels in the environment, so scripts can write "$SERVER" in quotes and need no
  // escaping of their own.
  ProcessOptions options;
  options.args = {"-c", script};
  options.setEnv = {{"SERVER", kServer}};
  return runProcess(shellPath, options);
}

// A program that exists but may not be executed counts as not installed, and its test is skipped.
bool installed(const std::string& program) { return ::access(program.c_str(), X_OK) == 0; }

TEST(CliEndToEnd, NoArgumentsPrintsRootHelpWithoutReadingInput) {
  // Standard input stays open: a program that read it would never end.
  RunningProcess process(kServer, {});
  ASSERT_TRUE(process.started());
  ASSERT_TRUE(process.endsWithin(10s)) << "the program waited for its input";
  ProcessResult result = process.wait();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, golden("cli/root_help.txt"));
}

TEST(CliEndToEnd, StdioHelp) {
  ProcessResult result = run({"stdio", "--help"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, golden("cli/stdio_help.txt"));
}

TEST(CliEndToEnd, Version) {
  ProcessResult result = run({"--version"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
  // The revision and build time differ between builds, so the golden file holds placeholders that
  // are filled in here.
  EXPECT_EQ(result.out, golden("cli/version.txt", {{"{commit}", version::SourceRevision},
                                                   {"{build_date}", CORVANE_BUILD_TIMESTAMP}}));
}

TEST(CliEndToEnd, UnknownCommandWithSuggestion) {
  ProcessResult result = run({"stdi"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err,
            "Error: unknown command \"stdi\" for \"corvane-mcp-server\"\n"
            "\n"
            "Did you mean this?\n"
            "\tstdio\n"
            "\n"
            "Run 'corvane-mcp-server --help' for usage.\n");
  // Standard output repeats the message without the "Error: " prefix and without the closing hint
  // about --help.
  EXPECT_EQ(result.out,
            "unknown command \"stdi\" for \"corvane-mcp-server\"\n\nDid you mean this?\n\tstdio\n\n");
}

TEST(CliEndToEnd, VersionAfterStdioIsAnUnknownFlag) {
  ProcessResult result = run({"stdio", "--version"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "unknown flag: --version\n");
  EXPECT_EQ(result.err, "Error: unknown flag: --version\n" + kStdioUsage + "\n");
}

// With both streams on one terminal the user reads the "Error: ..." report first, then the bare
// message that follows on standard output.
TEST(CliEndToEnd, ErrorReportComesBeforeTheRepeatedMessage) {
  struct Case {
    std::string args;
    std::string merged;
  };
  const std::vector<Case> cases = {
      {"serve",
       "Error: unknown command \"serve\" for \"corvane-mcp-server\"\n"
       "Run 'corvane-mcp-server --help' for usage.\n"
       "unknown command \"serve\" for \"corvane-mcp-server\"\n"},
      {"stdio --version", "Error: unknown flag: --version\n" + kStdioUsage + "\nunknown flag: --version\n"},
  };
  for (const Case& c : cases) {
    // Both streams share one pipe here, so the text shows the order of the writes, which two
    // separate pipes could not. The arguments are left unquoted for the shell to split: "stdio
    // --version" becomes two words.
    ProcessResult result = shell("/bin/sh", "\"$SERVER\" " + c.args + " 2>&1");
    EXPECT_EQ(result.exitStatus, 1) << c.args;
    EXPECT_EQ(result.out, c.merged) << c.args;
  }
}

TEST(CliEndToEnd, CompletionWithoutShellIsAUsageError) {
  ProcessResult result = run({"completion"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "accepts 1 arg(s), received 0\n");
  EXPECT_EQ(result.err, "Error: accepts 1 arg(s), received 0\n" + golden("cli/completion_usage.txt") + "\n");
}

// Log files go to a fresh directory.
class LogFileEndToEnd : public TempDir {};

TEST_F(LogFileEndToEnd, UnopenableLogFileEndsWithTheFatalLine) {
  // The flag is tried after the command with a separate value, and before it with an equals sign.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"stdio", "--log-file", "/no/such/dir/x.log"},
        std::vector<std::string>{"--log-file=/no/such/dir/x.log", "stdio"}}) {
    ProcessResult result = run(args);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err,
                ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                        "Failed to initialize logger:failed to open log file: "
                                        "open /no/such/dir/x\\.log: no such file or directory\n"));
  }
}

TEST_F(LogFileEndToEnd, FatalLineUsesLocalTime) {
  ProcessOptions options;
  // The missing directory makes the open fail, which produces the fatal line whose time is read
  // below.
  options.args = {"stdio", "--log-file", path("missing/x.log")};
  std::time_t before = std::time(nullptr);
  options.setEnv = {{"TZ", "Asia/Kolkata"}};
  ProcessResult result = runProcess(kServer, options);
  ASSERT_EQ(result.exitStatus, 1);
  // Kolkata is 5:30 ahead of UTC all year: the hour and minute must show that shift.
  std::tm utc{};
  gmtime_r(&before, &utc);
  int utcMinutes = utc.tm_hour * 60 + utc.tm_min;
  // In a line that starts "2025/05/19 23:25:19", the hour is at offset 11 and the minute at 14.
  int shown = std::stoi(result.err.substr(11, 2)) * 60 + std::stoi(result.err.substr(14, 2));
  // Brings the difference into 0 to 1439 when the local day is already the next one: 02:00 shown
  // at 20:30 UTC is 120 - 1230 = -1110, which becomes 330.
  int shift = ((shown - utcMinutes) % 1440 + 1440) % 1440;
  // One minute of tolerance, as the minute may turn between reading the clock and the server's
  // line.
  EXPECT_NEAR(shift, 330, 1) << result.err;
}

TEST_F(LogFileEndToEnd, ExistingLogFileIsAppendedNotTruncated) {
  std::string file = path("server.log");
  // The temporary stream is closed at the end of this statement, so the line is in the file before
  // the server opens it.
  std::ofstream(file) << "time=\"2025-05-19T23:25:19Z\" level=info msg=earlier\n";
  ProcessResult result = runProcess(kServer, {.args = {"--log-file", file, "stdio"}});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(contents(file),
              ::testing::StartsWith("time=\"2025-05-19T23:25:19Z\" level=info msg=earlier\n"));
}

TEST_F(LogFileEndToEnd, NewLogFileGetsMode0666LessTheUmask) {
  for (const char* mask : {"027", "000"}) {
    std::string file = path(std::string("new-") + mask + ".log");
    ProcessOptions options;
    // The umask is set in the shell, and exec then turns that shell into the server, which keeps
    // it.
    options.args = {"-c", std::string("umask ") + mask + "; exec \"$SERVER\" stdio --log-file \"$LOG\""};
    options.setEnv = {{"SERVER", kServer}, {"LOG", file}};
    ProcessResult result = runProcess("/bin/sh", options);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask is read as octal: 0666 less 027 leaves 0640, and less 000 leaves 0666.
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~std::stoul(mask, nullptr, 8)) << "umask " << mask;
  }
}

TEST_F(LogFileEndToEnd, EmptyLogFileValueMeansNoLogFile) {
  // The server runs inside the empty directory, so a file created under a relative name would be
  // found there.
  ProcessResult result = runProcess(kServer, {.args = {"stdio", "--log-file="}, .workDir = dir_.string()});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "no file may be created";
}

TEST(CompletionEndToEnd, BashScriptRegistersAndCompletes) {
  // Needs bash for the process substitution. try() sets the variables bash would set, with the
  // last word as the one being completed: "corvane-mcp-server st" gives COMP_CWORD = 1. The last
  // case expects an empty line, as the value of --log-file gets no candidates, and "-o default"
  // then lets bash offer file names.
  ProcessResult result =
      shell("/bin/bash",
            "source <(\"$SERVER\" completion bash) || exit 9\n"
            "complete -p corvane-mcp-server\n"
            "try() { COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()\n"
            "  __corvane_mcp_server_complete; echo \"${COMPREPLY[*]}\"; }\n"
            "try corvane-mcp-server ''\n"
            "try corvane-mcp-server st\n"
            "try corvane-mcp-server -\n"
            "try corvane-mcp-server stdio --\n"
            "try corvane-mcp-server --log-file x.log completion ''\n"
            "try corvane-mcp-server help s\n"
            "try corvane-mcp-server --log-file ''\n");
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "complete -o default -F __corvane_mcp_server_complete corvane-mcp-server\n"
            "completion help http stdio\n"
            "stdio\n"
            "--help -h --log-file --version -v\n"
            "--cache --cache-size --help --log-file\n"
            "bash zsh fish powershell\n"
            "stdio\n"
            "\n");
}

TEST(CompletionEndToEnd, FishScriptCompletes) {
  if (!installed("/usr/bin/fish")) GTEST_SKIP() << "fish is not installed";
  ProcessResult result = shell("/usr/bin/fish",
                               "\"$SERVER\" completion fish | source\n"
                               "complete -C 'corvane-mcp-server st'\n"
                               "complete -C 'corvane-mcp-server completion p'\n"
                               "complete -C 'corvane-mcp-server stdio --h'\n");
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // fish prints a candidate and its description separated by a tab; powershell has no description.
  EXPECT_EQ(result.out, "stdio\tStart stdio server\npowershell\n--help\thelp for stdio\n");
}

TEST(CompletionEndToEnd, ZshScriptRegisters) {
  if (!installed("/usr/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
  // compinit has to run first, as it sets up _comps, the table from command to completion function
  // that the test prints. Its dump file has the process id in its name, so runs at the same time
  // do not share it.
  ProcessResult result =
      shell("/usr/bin/zsh",
            "autoload -U compinit && compinit -u -d \"${TMPDIR:-/tmp}/corvane-zcompdump-$$\"\n"
            "source <(\"$SERVER\" completion zsh) || exit 9\n"
            "print -r -- ${_comps[corvane-mcp-server]}\n"
            "rm -f \"${TMPDIR:-/tmp}/corvane-zcompdump-$$\"\n");
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, "_corvane-mcp-server\n");
}

}  // namespace
