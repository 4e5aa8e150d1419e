// The command line as users see it: argv in, exact standard output, standard error and status out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "app/init.h"
#include "cli/command.h"
#include "cli/completion.h"
#include "cli/flags.h"
#include "cli/suggestions.h"
#include "tests/golden.h"
#include "version/version.h"

namespace {

// These texts are built in declaration order before main runs, so each usage text has to stay
// below the help text it is cut from.
const std::string kRootHelp = golden("cli/root_help.txt");
const std::string kRootUsage = usageOfHelp(kRootHelp);
const std::string kStdioHelp = golden("cli/stdio_help.txt");
const std::string kStdioUsage = usageOfHelp(kStdioHelp);
const std::string kHelpHelp = golden("cli/help_help.txt");
const std::string kCompletionUsage = golden("cli/completion_usage.txt");
// Commit and build date differ from build to build, so the golden file holds placeholders that
// take the values compiled into this binary.
const std::string kVersion = golden(
    "cli/version.txt", {{"{commit}", version::SourceRevision}, {"{build_date}", CORVANE_BUILD_TIMESTAMP}});

// A usage error: the message and the command's usage on standard error, the message alone on standard output.
struct Texts {
  std::string out;
  std::string err;
};
// For "unknown flag: --bogus" standard error gets "Error: unknown flag: --bogus", the usage on the
// next line and one more newline. A message that already ends in a newline, as the suggestion
// texts do, is therefore followed by an empty line on both streams.
Texts usageError(const std::string& message, const std::string& usage) {
  return {message + "\n", "Error: " + message + "\n" + usage + "\n"};
}
Texts unknownCommand(const std::string& message) {
  return {message + "\n", "Error: " + message + "\nRun 'corvane-mcp-server --help' for usage.\n"};
}

// What the stand-in for the stdio body saw.
struct StdioCall {
  // Tells a body that ran with no log file and no words from one that did not run, since both
  // leave the other fields empty.
  bool ran = false;
  std::string logFile;
  std::vector<std::string> args;
};
constexpr int kStdioStatus = 3;  // distinct, so the test sees that the body's status is passed on

struct CliRun {
  std::string out;
  std::string err;
  int status;
  StdioCall stdio;
};
// Each call builds a new command tree, so flag values set by one case cannot reach the next. The
// body writes into run by reference, which is why run is declared before the tree that holds the
// body.
CliRun runArgs(const std::vector<std::string>& args) {
  CliRun run;
  auto root = newRootCommand([&run](const cli::Invocation& call) {
    // The flag is asked for on the command being run, although the user may have typed it before
    // the command's name; the LogFileBefore case depends on that lookup.
    run.stdio = {true, call.command.flagValue("log-file"), call.args};
    return kStdioStatus;
  });
  cli::Io io;
  run.status = runCommandLine(*root, args, io);
  run.out = io.out;
  run.err = io.err;
  return run;
}

struct OutputCase {
  std::string name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};
// GoogleTest finds this overload by argument-dependent lookup and shows the case's name; without
// it the struct would be printed as raw bytes.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class CommandLineOutput : public ::testing::TestWithParam<OutputCase> {};

// Both streams are compared whole, so a stray newline or a text on the wrong stream fails the
// case.
TEST_P(CommandLineOutput, PrintsExactTextsAndStatus) {
  const OutputCase& c = GetParam();
  CliRun run = runArgs(c.args);
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, c.err);
  EXPECT_EQ(run.status, c.status);
  EXPECT_FALSE(run.stdio.ran);
}

// Splits the pair made by usageError or unknownCommand over the two text fields, so a failing case
// states its message once instead of once for each stream.
OutputCase withTexts(std::string name, std::vector<std::string> args, Texts texts, int status) {
  return {std::move(name), std::move(args), std::move(texts.out), std::move(texts.err), status};
}

// Help and version end with 0 and errors with 1, but an unknown help topic reports on standard
// error and still ends with 0. The last setting of a switch counts, so --help=false followed by
// -h=true shows help. In -hx the h is consumed first, so the message names the rest, -x.
// Suggestions come from closeness or from a prefix: stdoi is two edits from stdio, while comp is
// six from completion but begins it. For bsh, bash and zsh are one edit away and fish two. Case
// names become part of the test names, so they must be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineOutput,
    ::testing::Values(
        OutputCase{"NoArguments", {}, kRootHelp, "", 0}, OutputCase{"ShortHelp", {"-h"}, kRootHelp, "", 0},
        OutputCase{"LongHelp", {"--help"}, kRootHelp, "", 0},
        OutputCase{"HelpCommand", {"help"}, kRootHelp, "", 0},
        OutputCase{"OnlyTerminator", {"--"}, kRootHelp, "", 0},
        OutputCase{"LogFileWithoutCommand", {"--log-file", "x.log"}, kRootHelp, "", 0},
        OutputCase{"StdioHelpFlag", {"stdio", "-h"}, kStdioHelp, "", 0},
        OutputCase{"HelpFlagBeforeStdio", {"-h", "stdio"}, kStdioHelp, "", 0},
        OutputCase{"StdioHelpAmongWords", {"stdio", "extra", "--help"}, kStdioHelp, "", 0},
        OutputCase{"HelpAboutStdio", {"help", "stdio"}, kStdioHelp, "", 0},
        OutputCase{"HelpAboutHelp", {"help", "help"}, kHelpHelp, "", 0},
        OutputCase{"HelpOfHelp", {"help", "-h"}, kHelpHelp, "", 0},
        OutputCase{"HelpSwitchSetFalse", {"stdio", "--help=false", "-h=true"}, kStdioHelp, "", 0},
        OutputCase{"UnknownHelpTopic", {"help", "nope"}, "", "Unknown help topic [`nope`]\n" + kRootUsage, 0},
        OutputCase{"ShortVersion", {"-v"}, kVersion, "", 0},
        OutputCase{"LongVersion", {"--version"}, kVersion, "", 0},
        OutputCase{"VersionAfterLogFile", {"--log-file", "x.log", "--version"}, kVersion, "", 0},
        OutputCase{"HelpBeatsVersion", {"-vh"}, kRootHelp, "", 0},
        withTexts("VersionAfterStdio", {"stdio", "--version"},
                  usageError("unknown flag: --version", kStdioUsage), 1),
        withTexts("ShortVersionAfterStdio", {"stdio", "-v"},
                  usageError("unknown shorthand flag: 'v' in -v", kStdioUsage), 1),
        withTexts("UnknownFlag", {"--bogus"}, usageError("unknown flag: --bogus", kRootUsage), 1),
        withTexts("UnknownFlagWithValue", {"--bogus=1"}, usageError("unknown flag: --bogus", kRootUsage), 1),
        withTexts("UnknownShorthandInGroup", {"-hx"},
                  usageError("unknown shorthand flag: 'x' in -x", kRootUsage), 1),
        withTexts("BadFlagSyntax", {"---x"}, usageError("bad flag syntax: ---x", kRootUsage), 1),
        withTexts("EmptyFlagName", {"--=x"}, usageError("bad flag syntax: --=x", kRootUsage), 1),
        withTexts("LogFileWithoutValue", {"--log-file"},
                  usageError("flag needs an argument: --log-file", kRootUsage), 1),
        withTexts("StdioLogFileWithoutValue", {"stdio", "--log-file"},
                  usageError("flag needs an argument: --log-file", kStdioUsage), 1),
        withTexts("SwitchWithBadValue", {"--help=maybe"},
                  usageError(
                      "invalid argument \"maybe\" for \"-h, --help\" flag: parsing \"maybe\": invalid syntax",
                      kRootUsage),
                  1),
        withTexts("UnknownCommand", {"serve"},
                  unknownCommand("unknown command \"serve\" for \"corvane-mcp-server\""), 1),
        withTexts("UnknownCommandBeforeStdio", {"x", "stdio"},
                  unknownCommand("unknown command \"x\" for \"corvane-mcp-server\""), 1),
        withTexts("UnknownCommandBeatsFlagErrors", {"serve", "--bogus"},
                  unknownCommand("unknown command \"serve\" for \"corvane-mcp-server\""), 1),
        withTexts("UnknownCommandQuoted", {"a\"b\tc"},
                  unknownCommand("unknown command \"a\\\"b\\tc\" for \"corvane-mcp-server\""), 1),
        withTexts(
            "SuggestionByDistance", {"stdoi"},
            unknownCommand(
                "unknown command \"stdoi\" for \"corvane-mcp-server\"\n\nDid you mean this?\n\tstdio\n"),
            1),
        withTexts(
            "SuggestionIgnoringCase", {"STDIO"},
            unknownCommand(
                "unknown command \"STDIO\" for \"corvane-mcp-server\"\n\nDid you mean this?\n\tstdio\n"),
            1),
        withTexts(
            "SuggestionByPrefix", {"comp"},
            unknownCommand(
                "unknown command \"comp\" for \"corvane-mcp-server\"\n\nDid you mean this?\n\tcompletion\n"),
            1),
        withTexts("SuggestionForShortWord", {"hel"},
                  unknownCommand(
                      "unknown command \"hel\" for \"corvane-mcp-server\"\n\nDid you mean this?\n\thelp\n"),
                  1),
        withTexts("CompletionWithoutShell", {"completion"},
                  usageError("accepts 1 arg(s), received 0", kCompletionUsage), 1),
        withTexts("CompletionWithTwoShells", {"completion", "bash", "zsh"},
                  usageError("accepts 1 arg(s), received 2", kCompletionUsage), 1),
        withTexts("CompletionUnknownShell", {"completion", "nushell"},
                  usageError("invalid argument \"nushell\" for \"corvane-mcp-server completion\"",
                             kCompletionUsage),
                  1),
        withTexts("CompletionMistypedShell", {"completion", "bsh"},
                  usageError("invalid argument \"bsh\" for \"corvane-mcp-server completion\"\n\nDid you mean "
                             "this?\n\tbash\n\tzsh\n\tfish\n",
                             kCompletionUsage),
                  1)),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return info.param.name; });

struct StdioCase {
  std::string name;
  std::vector<std::string> args;
  std::string logFile;
  std::vector<std::string> words;
};
void PrintTo(const StdioCase& c, std::ostream* os) { *os << c.name; }

class StdioCommandLine : public ::testing::TestWithParam<StdioCase> {};

// The check of ran comes first and is fatal: in a case such as Plain the untouched defaults would
// equal the expected empty log file and words. The status must be the body's 3, which differs from
// the 0 and 1 expected of the other command lines.
TEST_P(StdioCommandLine, RunsTheBodyWithTheLogFileAndPrintsNothing) {
  const StdioCase& c = GetParam();
  CliRun run = runArgs(c.args);
  ASSERT_TRUE(run.stdio.ran);
  EXPECT_EQ(run.stdio.logFile, c.logFile);
  EXPECT_EQ(run.stdio.args, c.words);
  EXPECT_EQ(run.status, kStdioStatus);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

// In --log-file stdio stdio the first stdio is the flag's value and the second selects the
// command. With --log-file=a before the command and --log-file=b after it, b wins, so both
// positions set the same flag. An explicit empty value reads the same as no flag. The --
// terminator is dropped, and -v and --bogus after it arrive as plain words instead of being
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, StdioCommandLine,
    ::testing::Values(StdioCase{"Plain", {"stdio"}, "", {}},
                      StdioCase{"LogFileAfter", {"stdio", "--log-file", "/tmp/a.log"}, "/tmp/a.log", {}},
                      StdioCase{"LogFileBefore", {"--log-file", "/tmp/a.log", "stdio"}, "/tmp/a.log", {}},
                      StdioCase{"LogFileJoinedBefore", {"--log-file=/tmp/a.log", "stdio"}, "/tmp/a.log", {}},
                      StdioCase{"LogFileJoinedAfter", {"stdio", "--log-file=/tmp/a.log"}, "/tmp/a.log", {}},
                      StdioCase{"LogFileNamedLikeCommand", {"--log-file", "stdio", "stdio"}, "stdio", {}},
                      StdioCase{"LastLogFileCounts", {"--log-file=a", "stdio", "--log-file=b"}, "b", {}},
                      StdioCase{"EmptyLogFile", {"stdio", "--log-file="}, "", {}},
                      StdioCase{"ExtraWordsIgnored", {"stdio", "extra", "words"}, "", {"extra", "words"}},
                      StdioCase{
                          "WordsAfterTerminator", {"stdio", "--", "-v", "--bogus"}, "", {"-v", "--bogus"}}),
    [](const ::testing::TestParamInfo<StdioCase>& info) { return info.param.name; });

// Only the first line and the closing usage, with an empty line before it, are pinned; the text
// between them can change without touching this test.
TEST(CompletionCommand, HelpFollowsTheSameLayout) {
  CliRun run = runArgs({"completion", "--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out,
              ::testing::StartsWith(
                  "Generate the autocompletion script for corvane-mcp-server for the specified shell.\n"));
  EXPECT_THAT(run.out, ::testing::EndsWith("\n\n" + kCompletionUsage));
  EXPECT_EQ(run.err, "");
}

TEST(CompletionCommand, PrintsAScriptForEachShellThatRegistersAndCoversTheTree) {
  struct Case {
    std::string shell;
    // The leading newline makes the registration start a line of the script, so the same words in
    // the middle of a line do not count.
    std::string registration;
  };
  for (const Case& c : std::vector<Case>{
           {"bash", "\ncomplete -o default -F __corvane_mcp_server_complete corvane-mcp-server\n"},
           {"zsh", "\n    compdef _corvane-mcp-server corvane-mcp-server\n"},
           {"fish", "\ncomplete -c corvane-mcp-server -f\n"},
           {"powershell", "\nRegister-ArgumentCompleter -CommandName 'corvane-mcp-server' -Native"}}) {
    CliRun run = runArgs({"completion", c.shell});
    EXPECT_EQ(run.status, 0) << c.shell;
    EXPECT_EQ(run.err, "") << c.shell;
    EXPECT_THAT(run.out, ::testing::HasSubstr(c.registration)) << c.shell;
    // Commands, a shell name and flag names are mixed here, so a script that leaves out one of
    // these kinds fails.
    for (const char* word : {"completion", "help", "stdio", "powershell", "log-file", "version"}) {
      EXPECT_THAT(run.out, ::testing::HasSubstr(word)) << c.shell;
    }
  }
}

// A description holding a quote and a backslash comes out quoted the way each shell reads it back.
TEST(CompletionCommand, DescriptionsAreQuotedForEachShell) {
  // The test builds its own small tree because it needs a description with both awkward
  // characters. For the quote, zsh closes the string, adds an escaped quote and opens it again,
  // fish puts a backslash before it, and PowerShell doubles it. Only fish doubles the backslash,
  // as the other two read it literally inside single quotes.
  cli::Command root("tool", "Tool");
  root.addCommand(std::make_unique<cli::Command>("run", R"(Bob's \run)"));
  struct Case {
    std::string shell;
    std::string quoted;
  };
  for (const Case& c : std::vector<Case>{{"zsh", R"('run:Bob'\''s \run')"},
                                         {"fish", R"(-a 'run' -d 'Bob\'s \\run')"},
                                         {"powershell", R"('run' = 'Bob''s \run')"}}) {
    Result<std::string> script = cli::completionScript(root, c.shell);
    ASSERT_TRUE(script) << c.shell;
    EXPECT_THAT(*script, ::testing::HasSubstr(c.quoted)) << c.shell;
  }
}

// These values are written out by hand, so a change of version number, label or metadata has to be
// made here as well.
TEST(Version, ValuesOfThisBuild) {
  EXPECT_EQ(version::VersionCore, "0.1.0");
  EXPECT_EQ(version::PreReleaseLabel, "");
  EXPECT_EQ(version::BuildMetadata, "");
  EXPECT_EQ(version::GetHumanVersion(), "0.1.0");
  EXPECT_EQ(version::BuildTimestamp, CORVANE_BUILD_TIMESTAMP);
  // MatchesRegex has to match the whole string, so an abbreviated revision or one with a suffix
  // fails.
  EXPECT_THAT(std::string(version::SourceRevision), ::testing::MatchesRegex("[0-9a-f]{40}"));
  EXPECT_EQ("Corvane MCP Server\n" + version::VersionText + "\n", kVersion);
}

// The build date is the build's epoch (commit time or SOURCE_DATE_EPOCH) in RFC 3339 UTC form.
TEST(Version, BuildDateIsTheBuildEpochInUtc) {
  const std::time_t epoch = CORVANE_BUILD_EPOCH;
  std::tm utc{};
  ASSERT_NE(gmtime_r(&epoch, &utc), nullptr);
  // The form takes 20 characters and a terminator, so 32 is enough. If a longer form stopped
  // fitting, strftime would return 0 and leave the buffer unspecified, hence the fatal check
  // before text is read.
  char text[32];
  ASSERT_GT(std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc), 0u);
  EXPECT_EQ(version::BuildTimestamp, text);
}

// The parser's flag forms beyond what the program's own flags use: a text flag with a shorthand.
struct FlagCase {
  std::string name;
  std::vector<std::string> args;
  std::string value;  // of -o/--output after parsing
  std::vector<std::string> positional;
  std::string error;  // empty when parsing succeeds
};
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

class FlagParsing : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagParsing, SetsValuesOrFails) {
  const FlagCase& c = GetParam();
  cli::Flag output;
  output.name = "output";
  output.shorthand = 'o';
  output.valueType = "string";
  cli::Flag quiet;
  quiet.name = "quiet";
  quiet.shorthand = 'q';
  quiet.value = "false";
  // Values are written into the Flag objects through the pointers, while the returned list holds
  // the words that belong to no flag.
  Result<std::vector<std::string>> parsed = cli::parseFlags({&output, &quiet}, c.args);
  // Failing cases end here: a failed result has no word list to read, and the value listed for
  // such a case is not compared.
  if (!c.error.empty()) {
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().text, c.error);
    return;
  }
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  EXPECT_EQ(output.value, c.value);
  EXPECT_EQ(*parsed, c.positional);
}

// In -qox the switch q takes nothing, then o takes the rest of the group, x. In -o=x the equals
// sign is not part of the value. A flag that needs a value takes the next argument whatever it
// looks like, so --output --quiet stores "--quiet". In -qo the message names just -o, as q is
// already consumed.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagParsing,
    ::testing::Values(FlagCase{"ShortSeparate", {"-o", "x", "w"}, "x", {"w"}, ""},
                      FlagCase{"ShortJoined", {"-ox"}, "x", {}, ""},
                      FlagCase{"ShortWithEquals", {"-o=x"}, "x", {}, ""},
                      FlagCase{"AfterSwitchInGroup", {"-qox"}, "x", {}, ""},
                      FlagCase{"ValueLooksLikeFlag", {"--output", "--quiet"}, "--quiet", {}, ""},
                      FlagCase{"LoneDashIsAWord", {"-", "w"}, "", {"-", "w"}, ""},
                      FlagCase{"ShortWithoutValue", {"-o"}, "", {}, "flag needs an argument: 'o' in -o"},
                      FlagCase{
                          "ShortWithoutValueInGroup", {"-qo"}, "", {}, "flag needs an argument: 'o' in -o"}),
    [](const ::testing::TestParamInfo<FlagCase>& info) { return info.param.name; });

// A swap of neighbours counts as two edits, as in hepl and help. kitten becomes sitting in three:
// k to s, e to i, and an added g. An empty word is as far away as the other word is long.
TEST(Suggestions, EditDistanceIgnoresCase) {
  struct Case {
    std::string a, b;
    size_t distance;
  };
  for (const Case& c : std::vector<Case>{{"", "abc", 3},
                                         {"stdio", "STDIO", 0},
                                         {"hepl", "help", 2},
                                         {"kitten", "sitting", 3},
                                         {"completion", "compleiton", 2}}) {
    EXPECT_EQ(cli::editDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
  }
}

// What the stand-in for the http body saw, for the http command's flags.
struct HttpCase {
  std::string name;
  std::vector<std::string> args;
  std::string listen;
  bool allowUnauthenticated;
  std::string logFile;
};

class HttpCommandLine : public ::testing::TestWithParam<HttpCase> {};

TEST_P(HttpCommandLine, RunsTheBodyWithItsFlags) {
  const HttpCase& c = GetParam();
  bool ran = false;
  // Records what the body received. Its bool has no value until the body runs, so ran is asserted
  // before the fields are read.
  HttpCase seen;
  // The stdio body returns 0, so starting the wrong body shows up as a wrong status.
  auto root = newRootCommand([](const cli::Invocation&) { return 0; },
                             [&](const cli::Invocation& call) {
                               ran = true;
                               seen.listen = call.command.flagValue("listen");
                               seen.allowUnauthenticated = call.command.flagChanged("allow-unauthenticated");
                               seen.logFile = call.command.flagValue("log-file");
                               return kStdioStatus;
                             });
  cli::Io io;
  EXPECT_EQ(runCommandLine(*root, c.args, io), kStdioStatus) << io.err;
  ASSERT_TRUE(ran);
  EXPECT_EQ(seen.listen, c.listen);
  EXPECT_EQ(seen.allowUnauthenticated, c.allowUnauthenticated);
  EXPECT_EQ(seen.logFile, c.logFile);
  EXPECT_EQ(io.out, "");
}

// Addresses arrive as typed, the brackets of the IPv6 form included. Without --listen the value
// stays empty, so the flag itself supplies no default address.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpCommandLine,
    ::testing::Values(HttpCase{"Defaults", {"http"}, "", false, ""},
                      HttpCase{"Listen", {"http", "--listen", "[::1]:9000"}, "[::1]:9000", false, ""},
                      HttpCase{"ListenJoined", {"http", "--listen=0.0.0.0:80"}, "0.0.0.0:80", false, ""},
                      HttpCase{"AllowUnauthenticated",
                               {"--log-file", "/tmp/h.log", "http", "--allow-unauthenticated"},
                               "",
                               true,
                               "/tmp/h.log"},
                      HttpCase{"LogFileAfter", {"http", "--log-file=/tmp/h.log"}, "", false, "/tmp/h.log"}),
    [](const ::testing::TestParamInfo<HttpCase>& info) { return info.param.name; });

// The stdio command must refuse the flag even with a well-formed address, and do so before its
// body starts.
TEST(HttpCommand, ListenIsOnlyOnHttp) {
  CliRun run = runArgs({"stdio", "--listen", "127.0.0.1:1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "unknown flag: --listen\n");
  EXPECT_FALSE(run.stdio.ran);
}

}  // namespace
