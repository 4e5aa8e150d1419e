// What the session driver sends: its options, the server's start, and the mix of requests.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include "common/result.h"

namespace bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr auto kReplyTimeout = 90s;  // above the server's own 60 s registry limit
inline constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
    R"("capabilities":{},"clientInfo":{"name":"session-driver","version":"1"}}})";
// The generated document of the large-answer run; the fake makes its body exactly this long.
inline constexpr std::string_view kLargeDocRoute = "/v2/provider-docs/generated-large generate=";
inline constexpr std::string_view kLargeDocID = "generated-large";
// The parallel run's document: answered by the fake after 20 ms.
inline constexpr std::string_view kSlowDocRoute =
    "/v2/provider-docs/slow-20ms delay=20 file=doc-8894603.json";
inline constexpr int kSlowDocDelayMs = 20;
inline constexpr int kParallelRounds = 20;

// The kinds of request in the mix, each answered from testdata/interop.
struct Kind {
  std::string_view name;
  std::string_view method;
  std::string_view params;  // the "params" member's JSON, empty for none
};
inline constexpr Kind kKinds[] = {
    {"ping", "ping", ""},
    {"tools/list", "tools/list", ""},
    {"resolveProviderDocID", "tools/call",
     R"({"name":"resolveProviderDocID","arguments":{"providerName":"aws","providerNamespace":"quillon","serviceSlug":"s3_bucket"}})"},
    {"getProviderDocs", "tools/call",
     R"({"name":"getProviderDocs","arguments":{"providerDocID":"8894603"}})"},
    {"searchModules", "tools/call", R"({"name":"searchModules","arguments":{"moduleQuery":"aws vpc"}})"},
    {"moduleDetails", "tools/call",
     R"({"name":"moduleDetails","arguments":{"moduleID":"quillon/vpc/aws/5.1.0"}})"},
};
inline constexpr size_t kKindCount = std::size(kKinds);
inline constexpr const Kind& kFirstCallKind = kKinds[3];  // getProviderDocs: one registry request

inline std::string requestLine(const Kind& kind, long id) {
  std::string line = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}")", id, kind.method);
  if (!kind.params.empty()) line += fmt::format(R"(,"params":{})", kind.params);
  return line + "}\n";
}

struct Options {
  long requests = 10'000;
  long closedLoop = 300;  // per kind, after a warm-up of a tenth as many
  long startupRuns = 200;
  long largeBytes = 20'000'000;
  std::string server = CORVANE_SERVER_BINARY;
  std::string fakeRegistry = CORVANE_FAKE_REGISTRY_BINARY;
  std::string fixtures = CORVANE_TESTDATA_DIR "/interop";
};

// The options from the command line (`--name value` pairs), or what is wrong with them.
Result<Options> parseOptions(int argc, char** argv);

}  // namespace bench
