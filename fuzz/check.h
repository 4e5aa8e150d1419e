// What the fuzz targets share: property checks that yield error values, so one target body serves
// both libFuzzer (which aborts on a broken property) and the regression tests (which assert on it).
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/result.h"
#include "json/value.h"
#include "json/writer.h"

// Returns the formatted error from the enclosing target when `condition` does not hold.
#define FUZZ_CHECK(condition, ...)                                \
  do {                                                            \
    if (!(condition)) return makeError(fmt::format(__VA_ARGS__)); \
  } while (0)

namespace fuzz {

using Target = Status (*)(std::string_view input);

// `text` as a JSON string, so raw bytes in a failure message stay readable.
inline std::string printable(std::string_view text) { return json::toJson(json::Value(std::string(text))); }

// The body of every LLVMFuzzerTestOneInput.
inline int runTarget(Target target, const uint8_t* data, size_t size) {
  Status outcome = target(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!outcome) {
    std::fprintf(stderr, "fuzz property broken: %s\n", outcome.error().message().c_str());
    std::abort();
  }
  return 0;
}

}  // namespace fuzz
