// Replays the fuzz seeds and every input the fuzzers once failed on through the same target bodies,
// so a fixed fault that comes back fails here, in the normal build.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/cursor_target.h"
#include "fuzz/http_request_target.h"
#include "fuzz/json_round_trip_target.h"
#include "fuzz/message_handler_target.h"
#include "fuzz/registry_records_target.h"
#include "fuzz/uri_template_target.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct FuzzTarget {
  std::string name;  // its directory under testdata/fuzz/ and testdata/fuzz/regressions/
  fuzz::Target body;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the target's name in its
// output, where it would otherwise dump the struct's bytes.
void PrintTo(const FuzzTarget& target, std::ostream* out) { *out << target.name; }

std::vector<fs::path> filesIn(const fs::path& directory) {
  std::vector<fs::path> files;
  // A missing directory counts as empty, so a target with no recorded regressions needs no folder.
  // For the seeds the caller turns an empty list into a failure.
  if (!fs::is_directory(directory)) return files;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // The directory iterator gives entries in no specified order; sorting makes every run replay the
  // inputs in the same sequence.
  std::sort(files.begin(), files.end());
  return files;
}

class FuzzReplay : public testing::TestWithParam<FuzzTarget> {};

TEST_P(FuzzReplay, SeedsAndRegressionsKeepEveryProperty) {
  const fs::path testdata = CORVANE_TESTDATA_DIR;
  std::vector<fs::path> inputs = filesIn(testdata / "fuzz" / GetParam().name);
  ASSERT_FALSE(inputs.empty()) << "no seeds for " << GetParam().name;
  for (const fs::path& regression : filesIn(testdata / "fuzz" / "regressions" / GetParam().name)) {
    inputs.push_back(regression);
  }
  for (const fs::path& input : inputs) {
    // The check is an EXPECT, so one input that breaks a property does not stop the later ones
    // from being replayed.
    Status outcome = GetParam().body(readTestFile(input.string()));
    EXPECT_TRUE(outcome.ok()) << input.filename() << ": " << outcome.error().message();
  }
}

// The last argument takes each test's suffix from the target's name, so a new entry's name must be
// unique and hold just letters, digits and underscores. The same name must match its seed
// directory.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay,
                         testing::Values(FuzzTarget{"message_handler", fuzz::messageHandling},
                                         FuzzTarget{"registry_records", fuzz::registryRecordDecoding},
                                         FuzzTarget{"json_round_trip", fuzz::jsonRoundTrip},
                                         FuzzTarget{"uri_template", fuzz::uriTemplateMatching},
                                         FuzzTarget{"cursor", fuzz::cursorDecoding},
                                         FuzzTarget{"http_request", fuzz::httpRequestReading}),
                         [](const testing::TestParamInfo<FuzzTarget>& info) { return info.param.name; });

}  // namespace
