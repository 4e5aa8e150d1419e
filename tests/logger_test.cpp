// The logger's line format, levels, output and failure handling; the fatal line; initLogger.
#include "log/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "app/init.h"
#include "common/limits.h"
#include "common/quote.h"
#include "log/fatal.h"
#include "tests/scoped_time_zone.h"
#include "tests/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using logging::Level;

// 2025-05-19T23:25:19Z
constexpr std::time_t kMay19 = 1747697119;
// 2025-01-15T12:00:00Z
constexpr std::time_t kJanuary15 = 1736942400;

// Starts from an empty string, so the result is exactly what appendLogValue added and a case can
// compare it whole.
std::string logValue(std::string_view value) {
  std::string out;
  logging::appendLogValue(out, value);
  return out;
}

// One row of the quoting table. `name` becomes the suffix of the generated test, so it has to be
// unique and made of letters, digits or underscores; `value` holds raw bytes and `written` the
// exact text expected in the log line.
struct QuotingCase {
  std::string name;
  std::string value;
  std::string written;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Printing the name
// keeps control characters and invalid UTF-8 from `value` out of the test output.
void PrintTo(const QuotingCase& c, std::ostream* os) { *os << c.name; }

class LogValueQuoting : public ::testing::TestWithParam<QuotingCase> {};

TEST_P(LogValueQuoting, WritesBareOrQuoted) { EXPECT_EQ(logValue(GetParam().value), GetParam().written); }

INSTANTIATE_TEST_SUITE_P(
    Cases, LogValueQuoting,
    ::testing::Values(
        QuotingCase{"Empty", "", ""}, QuotingCase{"Word", "info", "info"},
        QuotingCase{"AllBareCharacters", "aZ09-._/^+@", "aZ09-._/^+@"},
        QuotingCase{"Space", "shutting down server...", "\"shutting down server...\""},
        QuotingCase{"Colon", "a:b", "\"a:b\""}, QuotingCase{"Equals", "a=b", "\"a=b\""},
        QuotingCase{"DoubleQuote", "say \"hi\"", "\"say \\\"hi\\\"\""},
        QuotingCase{"SingleQuote", "it's", "\"it's\""}, QuotingCase{"Backslash", "a\\b", "\"a\\\\b\""},
        QuotingCase{"NamedControls", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
        QuotingCase{"OtherControls", std::string("\x01\x1f\0", 3), "\"\\x01\\x1f\\x00\""},
        QuotingCase{"Delete", "\x7f", "\"\\x7f\""}, QuotingCase{"InvalidByte", "a\xff", "\"a\\xff\""},
        QuotingCase{"TruncatedSequence", "\xc3(", "\"\\xc3(\""},
        QuotingCase{"EncodedSurrogate", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
        QuotingCase{"OverlongSlash", "\xc0\xaf", "\"\\xc0\\xaf\""},
        QuotingCase{"PrintableNonAscii", "caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
        QuotingCase{"Emoji", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        QuotingCase{"C1Control", "\xc2\x85", "\"\\u0085\""},
        QuotingCase{"NoBreakSpace", "\xc2\xa0", "\"\\u00a0\""},
        QuotingCase{"ZeroWidthSpace", "\xe2\x80\x8b", "\"\\u200b\""},
        QuotingCase{"LineSeparator", "\xe2\x80\xa8", "\"\\u2028\""},
        QuotingCase{"ByteOrderMark", "\xef\xbb\xbf", "\"\\ufeff\""},
        QuotingCase{"PrivateUse", "\xee\x80\x80", "\"\\ue000\""},
        QuotingCase{"AstralFormatCharacter", "\xf3\xa0\x80\x81", "\"\\U000e0001\""},
        QuotingCase{"AstralPrivateUse", "\xf3\xb0\x80\x80", "\"\\U000f0000\""}),
    [](const ::testing::TestParamInfo<QuotingCase>& info) { return info.param.name; });

// Only the delimiter in use is escaped: quoteChar puts a backslash before a single quote and
// leaves a double quote as it is, while quoteText leaves the single quote alone because it
// delimits with double quotes.
TEST(QuoteChar, UsesSingleQuotes) {
  EXPECT_EQ(quoteChar('x'), "'x'");
  EXPECT_EQ(quoteChar('\''), "'\\''");
  EXPECT_EQ(quoteChar('"'), "'\"'");
  EXPECT_EQ(quoteChar('\n'), "'\\n'");
  EXPECT_EQ(quoteText("'"), "\"'\"");
}

// Runs with TZ set to a zone, then puts the process's zone back.
class WithTimeZone : public ::testing::Test {
 protected:
  // emplace() destroys the override already held before it makes the new one, so a test can call
  // this again for its next zone without two overrides overlapping.
  void use(const char* zone) { zone_.emplace(zone); }

 private:
  // Empty until use() is called; what it holds at the end of a test goes away with the fixture.
  std::optional<ScopedTimeZone> zone_;
};

// The offset has to be the one in force at the given moment, which is why Berlin appears with a
// May and a January date. Worked through: 23:25:19Z plus two hours is 01:25:19 on the next day,
// with +02:00. A zero offset is written as Z even for a zone other than UTC, and the St. John's
// and Kolkata rows cover half-hour offsets on both sides of zero.
TEST_F(WithTimeZone, TimestampIsLocalRfc3339WithOffset) {
  struct Case {
    const char* zone;
    std::time_t when;
    const char* text;
  };
  for (const Case& c : {Case{"UTC", kMay19, "2025-05-19T23:25:19Z"},
                        Case{"Europe/Berlin", kMay19, "2025-05-20T01:25:19+02:00"},
                        Case{"Europe/Berlin", kJanuary15, "2025-01-15T13:00:00+01:00"},
                        Case{"Europe/London", kJanuary15, "2025-01-15T12:00:00Z"},
                        Case{"America/St_Johns", kMay19, "2025-05-19T20:55:19-02:30"},
                        Case{"Asia/Kolkata", kMay19, "2025-05-20T04:55:19+05:30"}}) {
    use(c.zone);
    EXPECT_EQ(logging::formatTimestamp(c.when), c.text) << c.zone;
  }
}

// The timestamp is quoted because it contains colons, whereas a one-word message stays bare. An
// empty message drops the msg key altogether instead of writing an empty value, and a line feed
// inside a message is escaped, so one entry remains one line.
TEST_F(WithTimeZone, EntryLine) {
  use("UTC");
  EXPECT_EQ(logging::formatEntry(kMay19, Level::Info, "shutting down server..."),
            "time=\"2025-05-19T23:25:19Z\" level=info msg=\"shutting down server...\"\n");
  EXPECT_EQ(logging::formatEntry(kMay19, Level::Debug, "plain"),
            "time=\"2025-05-19T23:25:19Z\" level=debug msg=plain\n");
  EXPECT_EQ(logging::formatEntry(kMay19, Level::Error, "a \"b\"\nc"),
            "time=\"2025-05-19T23:25:19Z\" level=error msg=\"a \\\"b\\\"\\nc\"\n");
  EXPECT_EQ(logging::formatEntry(kMay19, Level::Warning, ""),
            "time=\"2025-05-19T23:25:19Z\" level=warning\n");
}

TEST(LevelName, EveryLevel) {
  EXPECT_EQ(logging::levelName(Level::Panic), "panic");
  EXPECT_EQ(logging::levelName(Level::Fatal), "fatal");
  EXPECT_EQ(logging::levelName(Level::Error), "error");
  EXPECT_EQ(logging::levelName(Level::Warning), "warning");
  EXPECT_EQ(logging::levelName(Level::Info), "info");
  EXPECT_EQ(logging::levelName(Level::Debug), "debug");
  EXPECT_EQ(logging::levelName(Level::Trace), "trace");
}

// This format differs from an entry line: slashes in the date, local time without an offset, and
// the label joined to the error text with no space added. 12:00:00Z in January therefore reads
// 13:00:00 for Berlin.
TEST_F(WithTimeZone, FatalLine) {
  use("UTC");
  EXPECT_EQ(
      logging::fatalLine(kMay19, "Failed to initialize logger:", "failed to open log file: open /x: denied"),
      "2025/05/19 23:25:19 Failed to initialize logger:failed to open log file: open /x: denied\n");
  use("Europe/Berlin");
  EXPECT_EQ(logging::fatalLine(kJanuary15, "failed to run stdio server:", "error running server: boom"),
            "2025/01/15 13:00:00 failed to run stdio server:error running server: boom\n");
}

// getline() removes the line feed and also returns a last piece that has none, so the result does
// not show whether the text ended in a line feed. Empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

using LoggerOutput = TempDir;

// One entry is logged at each of five levels, and the levels read back from the file must be
// exactly those the minimum lets through, in the order they were logged. Trace is below both
// minimums.
TEST_F(LoggerOutput, WritesOnlyLevelsAtOrBelowTheMinimum) {
  struct Case {
    Level minimum;
    std::vector<std::string> levels;
  };
  for (const Case& c : {Case{Level::Info, {"error", "warning", "info"}},
                        Case{Level::Debug, {"error", "warning", "info", "debug"}}}) {
    // Both rounds use the same path. Without the removal the second round would append to the
    // first one's lines and the comparison would see both.
    std::string file = path("levels.log");
    std::filesystem::remove(file);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    {
      // The inner scope ends the logger before the descriptor is closed and the file is read. The
      // test opened the descriptor and closes it itself.
      logging::Logger logger(fd, c.minimum);
      logger.error("e {}", 1);
      logger.logf(Level::Warning, "w");
      logger.info("i");
      logger.debug("d");
      logger.trace("t");
      EXPECT_FALSE(logger.enabled(Level::Trace));
    }
    ::close(fd);
    std::vector<std::string> written;
    for (const std::string& line : lines(contents(file))) {
      std::smatch match;
      // The match captures the level's name. Static, so that the expression is compiled once and
      // not for each line.
      static const std::regex kLine(R"(time="[^"]+" level=(\w+) msg=.+)");
      ASSERT_TRUE(std::regex_match(line, match, kLine)) << line;
      written.push_back(match[1]);
    }
    EXPECT_EQ(written, c.levels);
  }
}

// Entries of more than 300 bytes from eight threads make a torn or interleaved write visible,
// since such a line would no longer fit the pattern. All 8 * 200 = 1600 lines have to be there.
TEST_F(LoggerOutput, ConcurrentEntriesStayWholeLines) {
  std::string file = path("threads.log");
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  constexpr int kThreads = 8;
  constexpr int kEntries = 200;
  {
    logging::Logger logger(fd, Level::Debug);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop changes it while the thread is already running.
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kEntries; ++i) logger.info("thread {} entry {} {}", t, i, std::string(300, 'x'));
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  ::close(fd);
  std::vector<std::string> written = lines(contents(file));
  ASSERT_EQ(written.size(), size_t{kThreads * kEntries});
  // next[t] is the entry number expected next from thread t. Threads may interleave freely, but
  // within one thread the numbers must run 0, 1, 2 and so on without a gap.
  std::vector<int> next(kThreads, 0);
  // The thread number is matched as a single digit, so kThreads cannot go above 10 without a
  // change here.
  static const std::regex kLine(R"(time="[^"]+" level=info msg="thread (\d) entry (\d+) x{300}")");
  for (const std::string& line : written) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, kLine)) << line;
    int thread = std::stoi(match[1]);
    EXPECT_EQ(std::stoi(match[2]), next[thread]++) << "entries of one thread keep their order";
  }
}

// Nothing reads the pipe until the logging threads have had their chance to finish, so the output
// stalls while 4 * 1000 entries are logged. The test then drains the pipe and accounts for all of
// them, as arrived or as reported dropped.
TEST(LoggerOnAPipe, AStalledReaderCostsCountedDropsNeverABlockedCaller) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // About 1.2 MB of entries: several times what the pipe and the logger's queue hold together.
  constexpr int kThreads = 4;
  constexpr int kEntries = 1000;
  // Filled by the reader thread without a lock; the test looks at it only after joining that
  // thread.
  std::string written;
  std::thread reader;
  auto startReading = [&] {
    reader = std::thread([&written, fd = fds[0]] {
      char buffer[65536];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        written.append(buffer, static_cast<size_t>(n));
    });
  };
  {
    logging::Logger logger(fds[1], Level::Info);
    // Counts the threads that got through their entries. Polling it against a deadline turns a
    // blocked caller into a failed expectation instead of a test that hangs.
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEntries; ++i) logger.info("thread {} entry {} {}", t, i, std::string(300, 'x'));
        ++done;
      });
    }
    // Were a caller to wait for the output, this would time out; the reader then frees it.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (done < kThreads && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(done, kThreads) << "log() waited for a full pipe";
    auto asked = std::chrono::steady_clock::now();
    // With no reader the queue cannot drain, so flush() has to give up and say so. The bound of
    // one second below leaves ample slack over the 100 ms asked for.
    EXPECT_FALSE(logger.flush(100ms));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

    // Has to come before the joins: if a caller were blocked on the full pipe, only reading would
    // let its thread end.
    startReading();
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(logger.flush(10s));
    // Pending drops are reported together with the next entry that gets in, so this one brings out
    // the last report. The flush before it has emptied the queue, which leaves room for both.
    logger.info("after");
    EXPECT_TRUE(logger.flush(10s));
  }
  ::close(fds[1]);
  // read() returns 0 only once the write end is closed, which happens just above; in the other
  // order this join would wait for ever.
  reader.join();
  ::close(fds[0]);

  // Every entry either arrived whole and in its thread's order, or was counted in a drop report
  // that precedes the next entry that got in.
  static const std::regex kEntry(R"(time="[^"]+" level=info msg="thread (\d) entry (\d+) x{300}")");
  static const std::regex kReport(R"(time="[^"]+" level=warning msg="(\d+) log entries dropped")");
  std::vector<std::string> all = lines(written);
  // Guards the index all.size() - 2 used below.
  ASSERT_GE(all.size(), 3u);
  EXPECT_THAT(all.back(), ::testing::MatchesRegex(R"(time="[^"]+" level=info msg=after)"));
  EXPECT_TRUE(std::regex_match(all[all.size() - 2], kReport))
      << "the last drops are reported with the next entry";
  // next[t] is the lowest entry number thread t may show next. Gaps are allowed here: after entry
  // 5 it is 6, and entry 9 still passes, with 6 to 8 expected among the reported drops.
  std::vector<int> next(kThreads, 0);
  int arrived = 0;
  long reported = 0;
  // Stops one short of the end: the last line is the "after" entry checked above, and all[i + 1]
  // stays within range.
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    std::smatch match;
    if (std::regex_match(all[i], match, kReport)) {
      reported += std::stol(match[1]);
      EXPECT_FALSE(std::regex_match(all[i + 1], kReport)) << "a report comes with an entry";
      continue;
    }
    ASSERT_TRUE(std::regex_match(all[i], match, kEntry)) << all[i];
    int thread = std::stoi(match[1]);
    int entry = std::stoi(match[2]);
    EXPECT_GE(entry, next[thread]) << "entries of one thread keep their order";
    next[thread] = entry + 1;
    ++arrived;
  }
  EXPECT_GT(reported, 0);
  // Nothing may be lost silently or counted twice: if 700 entries arrived, the reports have to add
  // up to 3300.
  EXPECT_EQ(arrived + reported, kThreads * kEntries);
}

// Points standard error at a file while it lives.
class CapturedStderr {
 public:
  // Keeps a duplicate of the present standard error, then makes descriptor 2 refer to the file.
  // The descriptor from open() can be closed afterwards, as descriptor 2 keeps the file open. This
  // affects the whole process, not just the calling thread.
  explicit CapturedStderr(const std::string& file) : saved_(::dup(STDERR_FILENO)) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// On Linux a write to /dev/full fails with "no space left on device". Two entries must give two
// reports, which shows that the first failure does not silence the logger.
TEST_F(LoggerOutput, FailedWriteIsReportedOnStandardErrorAndLoggingGoesOn) {
  int full = ::open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  std::string captured = path("stderr.txt");
  {
    // Declared before the logger, so the logger is destroyed first, while standard error still
    // goes to the file.
    CapturedStderr redirect(captured);
    logging::Logger logger(full, Level::Info, "/dev/full");
    logger.info("lost");
    logger.error("lost too");
  }
  ::close(full);
  EXPECT_EQ(contents(captured),
            "Failed to write to log, write /dev/full: no space left on device\n"
            "Failed to write to log, write /dev/full: no space left on device\n");
}

using InitLogger = TempDir;

// The logger is made before standard error is redirected, so its entry reaches the file only if it
// writes through descriptor 2 itself and not through an earlier duplicate.
TEST_F(InitLogger, WithoutPathLogsToStandardErrorAtInfo) {
  Result<std::unique_ptr<logging::Logger>> logger = initLogger("");
  ASSERT_TRUE(logger.ok());
  EXPECT_EQ((*logger)->minimum(), Level::Info);
  std::string captured = path("stderr.txt");
  {
    CapturedStderr redirect(captured);
    (*logger)->info("to stderr");
    (*logger)->debug("not written");
    EXPECT_TRUE((*logger)->flush(5s)) << "a pipe or terminal is written by the logger's own thread";
  }
  EXPECT_THAT(contents(captured), ::testing::MatchesRegex("time=\"[^\"]+\" level=info msg=\"to stderr\"\n"));
}

// The contents are read while the logger still exists and without a flush, so for a regular file
// an entry has to be written by the time the logging call returns.
TEST_F(InitLogger, AppendsToAnExistingFileAtDebug) {
  std::string file = path("existing.log");
  // The temporary stream is closed at the end of this statement, so the line is in the file before
  // the logger opens it.
  std::ofstream(file) << "earlier line\n";
  Result<std::unique_ptr<logging::Logger>> logger = initLogger(file);
  ASSERT_TRUE(logger.ok()) << logger.error().text;
  EXPECT_EQ((*logger)->minimum(), Level::Debug);
  (*logger)->debug("GET {}", "https://registry.example/v1/x");
  (*logger)->trace("body");
  EXPECT_THAT(contents(file),
              ::testing::MatchesRegex(
                  "earlier line\ntime=\"[^\"]+\" level=debug msg=\"GET https://registry.example/v1/x\"\n"));
}

TEST_F(InitLogger, CreatesAFileWithMode0666LessTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    // A new name for each mask, because the mode counts only when open() creates the file. The
    // masks 022, 0 and 077 should give 0644, 0666 and 0600.
    std::string file = path("new-" + std::to_string(mask) + ".log");
    // The umask belongs to the whole process, so it is put back right after the file is created,
    // before an assertion can leave the test.
    mode_t saved = ::umask(mask);
    Result<std::unique_ptr<logging::Logger>> logger = initLogger(file);
    ::umask(saved);
    ASSERT_TRUE(logger.ok()) << logger.error().text;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask) << "umask " << mask;
  }
}

TEST_F(InitLogger, FailureNamesThePathAndTheSystemError) {
  struct Case {
    std::string file;
    std::string text;
  };
  std::string directory = path("");
  for (const Case& c : {Case{"/no/such/dir/x.log",
                             "failed to open log file: open /no/such/dir/x.log: no such file or directory"},
                        Case{directory, "failed to open log file: open " + directory + ": is a directory"}}) {
    Result<std::unique_ptr<logging::Logger>> logger = initLogger(c.file);
    ASSERT_FALSE(logger.ok());
    EXPECT_EQ(logger.error().text, c.text);
    ASSERT_NE(logger.error().cause, nullptr);
    // The outer text is the prefix followed by the cause's text, so cutting the prefix off must
    // leave exactly the cause.
    EXPECT_EQ(logger.error().cause->text, c.text.substr(std::string("failed to open log file: ").size()));
  }
}

// A link as the last component of the path is refused whether its target exists or not; a linked
// directory earlier in the path is followed.
TEST_F(InitLogger, DoesNotFollowASymbolicLinkAtThePath) {
  const std::string target = path("someone-elses.log");
  std::ofstream(target) << "not ours\n";
  std::filesystem::create_directory(path("real"));
  std::filesystem::create_directory_symlink(path("real"), path("linked-dir"));
  struct Case {
    std::string label;
    std::string logPath;
    std::string linkTo;                // a link planted at logPath, if not empty
    std::optional<std::string> cause;  // the failure, or nullopt when the file opens
  };
  const std::vector<Case> cases = {
      {"link to an existing file", path("existing-link.log"), target,
       "open " + path("existing-link.log") + ": is a symbolic link"},
      {"link to a missing file", path("dangling-link.log"), path("created.log"),
       "open " + path("dangling-link.log") + ": is a symbolic link"},
      {"link to a directory earlier in the path", path("linked-dir/ours.log"), "", std::nullopt},
  };
  for (const Case& c : cases) {
    if (!c.linkTo.empty()) std::filesystem::create_symlink(c.linkTo, c.logPath);
    Result<std::unique_ptr<logging::Logger>> logger = initLogger(c.logPath);
    if (c.cause) {
      ASSERT_FALSE(logger.ok()) << c.label;
      EXPECT_EQ(logger.error().text, "failed to open log file: " + *c.cause) << c.label;
      ASSERT_NE(logger.error().cause, nullptr) << c.label;
      EXPECT_EQ(logger.error().cause->text, *c.cause) << c.label;
    } else {
      ASSERT_TRUE(logger.ok()) << c.label << ": " << logger.error().text;
      (*logger)->info("ours");
      EXPECT_THAT(contents(path("real/ours.log")), ::testing::HasSubstr("msg=ours")) << c.label;
    }
  }
  // A refused open must leave no trace: the existing target keeps its contents, and the missing
  // one was not created through the link.
  EXPECT_EQ(contents(target), "not ours\n");
  EXPECT_FALSE(std::filesystem::exists(path("created.log")));
}

}  // namespace

// A request's captured entries reach its client whole up to 64 KiB, and say where a longer one
// (a whole registry answer at trace level, say) was cut.
TEST(RequestLogCapture, LongEntriesAreCutAndSaySo) {
  logging::RequestLog log(logging::Level::Debug);
  const std::string small(100, 'a');
  // With a limit of 65536 this entry has 66536 bytes; the first 65536 are kept and the note added
  // after them gives the full 66536.
  const std::string large(limits::kMaxCapturedLogEntryBytes + 1000, 'b');
  log.add(logging::Level::Debug, small);
  log.add(logging::Level::Trace, large);  // less severe than asked for: not kept
  log.add(logging::Level::Error, large);
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].second, small);
  EXPECT_EQ(entries[1].second, std::string(limits::kMaxCapturedLogEntryBytes, 'b') +
                                   " [entry cut here: " + std::to_string(large.size()) + " bytes in all]");
}
