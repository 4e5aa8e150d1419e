/*
 * Turns the command line into Options by taking the arguments as pairs of flag and value. Two
 * tables map each flag to the member it fills, so a repeated flag overwrites its earlier value.
 * The first bad argument ends the parse with an error.
 */
#include <charconv>
#include <map>

#include "bench/session_scenario.h"

namespace bench {

Result<Options> parseOptions(int argc, char** argv) {
  Options options;
  std::map<std::string_view, long*> numbers = {{"--requests", &options.requests},
                                               {"--closed-loop", &options.closedLoop},
                                               {"--startup-runs", &options.startupRuns},
                                               {"--large-bytes", &options.largeBytes}};
  std::map<std::string_view, std::string*> texts = {{"--server", &options.server},
                                                    {"--fake-registry", &options.fakeRegistry},
                                                    {"--fixtures", &options.fixtures}};
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    // Checked before the name is looked up, so an unknown flag in last place is also reported as
    // lacking a value.
    if (i + 1 >= argc) return makeError(fmt::format("{} needs a value", name));
    std::string_view value = argv[++i];
    if (auto number = numbers.find(name); number != numbers.end()) {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), *number->second);
      // The whole value must be digits: "12k" stops at the k and is refused, as are 0, -5 and a
      // number too big for long.
      if (ec != std::errc() || end != value.data() + value.size() || *number->second < 1)
        return makeError(fmt::format("{} needs a positive number, not {}", name, value));
    } else if (auto text = texts.find(name); text != texts.end()) {
      *text->second = value;
    } else {
      return makeError(fmt::format("unknown option {}", name));
    }
  }
  if (options.fakeRegistry.empty())
    return makeError("no fake registry: build with CORVANE_TESTS=ON or pass --fake-registry");
  return options;
}

}  // namespace bench
