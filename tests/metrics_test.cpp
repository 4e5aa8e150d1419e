// The metrics layer: the text exposition (escaping, numbers, histogram buckets), families of
// labelled series, updates from many threads, and the process's figures from /proc.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/process_metrics.h"
#include "metrics/registry.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One input with its two expected forms, because label values and HELP texts reserve different
// characters. The name becomes part of the test's name, so it must be unique and made of letters
// and digits.
struct EscapeCase {
  std::string name;
  std::string value;
  std::string label;  // as it stands between the quotes
  std::string help;   // as a HELP text
};

class Escaping : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escaping, EscapesWhatTheFormatReserves) {
  EXPECT_EQ(metrics::escapeLabelValue(GetParam().value), GetParam().label);
  EXPECT_EQ(metrics::escapeHelp(GetParam().value), GetParam().help);
}

// The double quote separates the two forms: it is escaped in a label and left alone in HELP. The
// Nul case gives its length of 3, since a string built from the literal alone would stop after
// "a".
INSTANTIATE_TEST_SUITE_P(Cases, Escaping,
                         ::testing::Values(EscapeCase{"Plain", "tools/call", "tools/call", "tools/call"},
                                           EscapeCase{"Empty", "", "", ""},
                                           EscapeCase{"Backslash", R"(a\b)", R"(a\\b)", R"(a\\b)"},
                                           EscapeCase{"Quote", R"(say "hi")", R"(say \"hi\")", R"(say "hi")"},
                                           EscapeCase{"LineFeed", "one\ntwo", R"(one\ntwo)", R"(one\ntwo)"},
                                           // An escape already written is escaped again, not taken as one.
                                           EscapeCase{"WrittenEscape", R"(\n\")", R"(\\n\\\")", R"(\\n\\")"},
                                           EscapeCase{"Utf8AndTab", "caf\xC3\xA9\t", "caf\xC3\xA9\t",
                                                      "caf\xC3\xA9\t"},
                                           EscapeCase{"Nul", std::string("a\0b", 3), std::string("a\0b", 3),
                                                      std::string("a\0b", 3)}),
                         [](const auto& info) { return info.param.name; });

struct ValueCase {
  double value;
  std::string text;
};

// Checks both directions: the exact text, and that strtod reads it back to the same double. 0.1 +
// 0.2 needs 17 significant digits for that; shorter output would read back as 0.3, a different
// number.
TEST(ExpositionValues, ReadBackAsTheSameNumber) {
  for (const ValueCase& c : std::vector<ValueCase>{{0, "0"},
                                                   {1, "1"},
                                                   {0.005, "0.005"},
                                                   {2.5, "2.5"},
                                                   {120, "120"},
                                                   {-3.25, "-3.25"},
                                                   {1e-9, "1e-09"},
                                                   {0.1 + 0.2, "0.30000000000000004"},
                                                   {std::numeric_limits<double>::infinity(), "+Inf"},
                                                   {-std::numeric_limits<double>::infinity(), "-Inf"},
                                                   {std::numeric_limits<double>::quiet_NaN(), "NaN"}}) {
    EXPECT_EQ(metrics::formatValue(c.value), c.text);
    // NaN is unequal to itself, so the read-back comparison would fail even for correct text.
    if (c.text != "NaN") {
      EXPECT_EQ(std::strtod(c.text.c_str(), nullptr), c.value) << c.text;
    }
  }
}

// Bounds are inclusive: an observation equal to one is counted in its bucket.
TEST(Histogram, BucketsAreCumulativeWithInfSumAndCount) {
  metrics::Registry registry;
  metrics::Histogram& took = registry.histogram("t_duration_seconds", "Time taken.", {0.5, 1, 2});
  // With the 1 s added below: 0.25 and 0.5 fall at or under 0.5, giving 2; 0.75 and 1 raise the
  // next bucket to 4; nothing lies between 1 and 2, so that one stays at 4; 4 and 8 show up only
  // in +Inf, giving 6. The sum is 14.5.
  for (double seconds : {0.25, 0.5, 0.75, 4.0, 8.0}) took.observe(seconds);
  // The duration is recorded in seconds, so 1000 ms counts as 1 and lands on the bound le="1".
  took.observe(std::chrono::milliseconds(1000));
  EXPECT_EQ(registry.scrape(),
            "# HELP t_duration_seconds Time taken.\n"
            "# TYPE t_duration_seconds histogram\n"
            "t_duration_seconds_bucket{le=\"0.5\"} 2\n"
            "t_duration_seconds_bucket{le=\"1\"} 4\n"
            "t_duration_seconds_bucket{le=\"2\"} 4\n"
            "t_duration_seconds_bucket{le=\"+Inf\"} 6\n"
            "t_duration_seconds_sum 14.5\n"
            "t_duration_seconds_count 6\n");
}

TEST(Histogram, LabelledSeriesKeepTheirLabelsBeforeTheBound) {
  metrics::Registry registry;
  // One bound gives two buckets per series, because +Inf is added by the histogram itself. A
  // series also writes buckets that hold 0, as "tools/call" does for le="1".
  auto& family = registry.histogramFamily("t_seconds", "Per method.", {"method"}, {1});
  family.with({"ping"}).observe(0.5);
  family.with({"tools/call"}).observe(3.0);
  EXPECT_EQ(registry.scrape(),
            "# HELP t_seconds Per method.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{method=\"ping\",le=\"1\"} 1\n"
            "t_seconds_bucket{method=\"ping\",le=\"+Inf\"} 1\n"
            "t_seconds_sum{method=\"ping\"} 0.5\n"
            "t_seconds_count{method=\"ping\"} 1\n"
            "t_seconds_bucket{method=\"tools/call\",le=\"1\"} 0\n"
            "t_seconds_bucket{method=\"tools/call\",le=\"+Inf\"} 1\n"
            "t_seconds_sum{method=\"tools/call\"} 3\n"
            "t_seconds_count{method=\"tools/call\"} 1\n");
}

// Families in the order registered, series in the order of their label values; a family with no
// series yet shows nothing, not even its HELP line.
TEST(Registry, WritesFamiliesInOrderWithEscapedLabelsAndHelp) {
  metrics::Registry registry;
  auto& requests =
      registry.counterFamily("t_requests_total", "Requests,\nby \\ outcome.", {"method", "outcome"});
  registry.counterFamily("t_unused_total", "Never counted.", {"reason"});
  metrics::Gauge& open = registry.gauge("t_open", "Open now.");
  // This series is updated twice, 2 and then 1, and must show as one line with 3. It is created
  // before the "a..." series but written after it, which shows that label values decide the order.
  requests.with({"tools/call", "ok"}).add(2);
  requests.with({"a\"b\\c\nd", "error"}).add();
  requests.with({"tools/call", "ok"}).add();
  open.add(3);
  open.sub();
  // The collector runs during scrape() and writes through the same writer. Its family comes last
  // here, and its sample has no labels and therefore no braces.
  registry.addCollector([](metrics::TextWriter& out) {
    out.family("t_collected", "Read at scrape.", "gauge");
    out.sample("t_collected", {}, 1.5);
  });
  EXPECT_EQ(registry.scrape(),
            "# HELP t_requests_total Requests,\\nby \\\\ outcome.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{method=\"a\\\"b\\\\c\\nd\",outcome=\"error\"} 1\n"
            "t_requests_total{method=\"tools/call\",outcome=\"ok\"} 3\n"
            "# HELP t_open Open now.\n"
            "# TYPE t_open gauge\n"
            "t_open 2\n"
            "# HELP t_collected Read at scrape.\n"
            "# TYPE t_collected gauge\n"
            "t_collected 1.5\n");
}

TEST(Registry, OneSeriesPerLabelValuesWhatEverTheirStorage) {
  metrics::Registry registry;
  auto& family = registry.counterFamily("t_total", "Counted.", {"a", "b"});
  std::string built = std::string("to") + "ols";
  // Compares addresses: the same label values must lead to the same counter object, even when one
  // text was built at run time and the other is a literal.
  EXPECT_EQ(&family.with({built, "x"}), &family.with({"tools", "x"}));
  // Both pairs join to "toolsx", so a key made by plain concatenation would merge them. The next
  // line shows that the position of a value counts too.
  EXPECT_NE(&family.with({"tools", "x"}), &family.with({"tool", "sx"}));
  EXPECT_NE(&family.with({"tools", "x"}), &family.with({"x", "tools"}));
}

// Run under ThreadSanitizer too: no update is lost and none races with a scrape.
TEST(Registry, UpdatesFromManyThreadsAreAllCounted) {
  metrics::Registry registry;
  auto& family = registry.counterFamily("t_total", "Counted.", {"outcome"});
  metrics::Histogram& took = registry.histogram("t_seconds", "Observed.", {0.5});
  metrics::Gauge& level = registry.gauge("t_level", "Up and down.");
  // Threads 0 and 2 count "ok", 1 and 3 count "error", so each series ends at 2 * 20000 = 40000.
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The series is looked up again in each round, so the lookup and the creation of a series
        // are under contention along with the increment.
        family.with({t % 2 == 0 ? "ok" : "error"}).add();
        took.observe(i % 2 == 0 ? 0.25 : 1.0);
        level.add();
        level.sub();
      }
    });
  }
  // Scrapes while the workers are updating. The unlabelled histogram writes its count line from
  // the start, so this holds however far the threads have got.
  for (int i = 0; i < 50; ++i) EXPECT_THAT(registry.scrape(), HasSubstr("t_seconds_count"));
  // The exact totals below are valid only once the workers have been joined.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(family.with({"ok"}).value(), std::uint64_t{kThreads / 2 * kEach});
  EXPECT_EQ(family.with({"error"}).value(), std::uint64_t{kThreads / 2 * kEach});
  std::vector<std::uint64_t> buckets = took.cumulativeCounts();
  // Cumulative, with +Inf last: half of the 80000 observations are 0.25 and fit under 0.5, and the
  // whole 80000 are in the second count.
  EXPECT_EQ(buckets, (std::vector<std::uint64_t>{kThreads * kEach / 2, kThreads * kEach}));
  // Each pair of rounds adds 0.25 + 1.0, so the sum is 4 * 10000 * 1.25 = 50000. These values and
  // their partial sums are exact in binary, which makes comparing doubles for equality valid in
  // whatever order the threads add.
  EXPECT_EQ(took.sum(), kThreads * (kEach / 2) * 1.25);
  EXPECT_EQ(level.value(), 0);
}

// Gives -1 for a missing sample, which the callers' lower bounds reject because the real figures
// are not negative.
double sampleValue(const std::string& text, const std::string& name) {
  const std::string start = "\n" + name + " ";
  // A line break is put in front of both the name and the text, so the name matches only at the
  // start of a line, the first one included. Positions found are therefore one higher than in
  // `text`, which the "- 1" below makes up for: in "a 5", `at` is 0, `start` has 3 characters, and
  // reading begins at index 2.
  const std::size_t at = ("\n" + text).find(start);
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + start.size() - 1, nullptr);
}

TEST(ProcessMetrics, AreReadFromTheSystem) {
  auto scrape = [] {
    std::string out;
    metrics::TextWriter writer(out);
    metrics::writeProcessMetrics(writer);
    return out;
  };
  const std::string before = scrape();
  EXPECT_THAT(before, HasSubstr("# TYPE process_cpu_seconds_total counter\n"));
  EXPECT_THAT(before, HasSubstr("# TYPE process_open_fds gauge\n"));
  // 1 << 20 is 1 MiB, a floor that catches a figure reported in pages or kilobytes where bytes are
  // due.
  EXPECT_GT(sampleValue(before, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(sampleValue(before, "process_cpu_seconds_total"), 0);
  // Started a moment ago by the system's clock (the test binary is its own process).
  const double now = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const double started = sampleValue(before, "process_start_time_seconds");
  // The second of slack allows for rounding between the two clocks' readings; the lower bound
  // allows the test binary to have been running for ten minutes.
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 600);

  std::vector<int> opened;
  // The descriptors must stay open across the second scrape and are closed right after it.
  // Whatever the scrape itself opens is the same both times and cancels out, so the difference is
  // exactly 3.
  for (int i = 0; i < 3; ++i) opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const std::string after = scrape();
  for (int fd : opened) ::close(fd);
  EXPECT_EQ(sampleValue(after, "process_open_fds"), sampleValue(before, "process_open_fds") + 3);
  EXPECT_THAT(after, Not(HasSubstr("NaN")));
}

}  // namespace
