// Server code per call above the floor: each kind of call closed-loop through the server and
// through the relay (bench/relay.cpp: the same registry requests with the same libcurl, a fixed
// reply), both against one fake registry serving large generated answers.
#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/session_measurements.h"
#include "bench/session_processes.h"
#include "tests/module_fixtures.h"
#include "tests/provider_fixtures.h"

namespace bench {

namespace {

constexpr size_t kIndexDocuments = 5000;
constexpr int kSearchModules = 100;
constexpr std::chrono::milliseconds kSettleAfterStart{300};

struct FloorKind {
  std::string_view name;
  std::string_view method;
  std::string_view params;
  std::vector<std::string_view> paths;  // the registry requests the call makes
};

const std::vector<FloorKind>& floorKinds() {
  static const std::vector<FloorKind> kinds = {
      {"tools/list", "tools/list", "", {}},
      {"getProviderDocs (one small document)",
       "tools/call",
       R"({"name":"getProviderDocs","arguments":{"providerDocID":"8894603"}})",
       {"/v2/provider-docs/8894603"}},
      {"searchModules (100 modules)",
       "tools/call",
       R"({"name":"searchModules","arguments":{"moduleQuery":"vpc"}})",
       {"/v1/modules/search?q='vpc'&offset=0"}},
      {"resolveProviderDocID (5,000-document index)",
       "tools/call",
       R"({"name":"resolveProviderDocID","arguments":{"providerName":"bigcloud","providerNamespace":"quillon",)"
       R"("serviceSlug":"compute_instance","providerVersion":"5.31.0"}})",
       {"/v1/providers/quillon/bigcloud/5.31.0"}},
  };
  return kinds;
}

Status writeFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return out ? Status() : makeError("cannot write " + path);
}

// The fake registry with the generated answers in `directory`.
Result<std::unique_ptr<FakeRegistry>> startFloorRegistry(const Options& options,
                                                         const std::string& directory) {
  std::error_code ignored;
  std::filesystem::copy_file(options.fixtures + "/doc-8894603.json", directory + "/doc-8894603.json",
                             std::filesystem::copy_options::overwrite_existing, ignored);
  if (Status s = writeFile(directory + "/index.json",
                           provider_fixtures::largeProviderDocsIndex("bigcloud", kIndexDocuments));
      !s)
    return std::move(s).error();
  if (Status s = writeFile(directory + "/search.json", module_fixtures::largeModuleSearch(kSearchModules));
      !s)
    return std::move(s).error();
  std::string routes =
      "/v2/provider-docs/8894603 file=doc-8894603.json\n"
      "/v1/modules/search?q='vpc'&offset=0 file=search.json\n"
      "/v1/providers/quillon/bigcloud/5.31.0 file=index.json\n";
  Result<std::unique_ptr<FakeRegistry>> fake = FakeRegistry::launch(
      routes, {.fixturesDir = directory,
               .binary = options.fakeRegistry,
               .logRequests = false,
               .err = testproc::Stream::file(directory + "/floor-fake.err", O_WRONLY | O_CREAT | O_APPEND)});
  if (!fake) return makeError("the fake registry did not start (see " + directory + "/floor-fake.err)");
  return fake;
}

// `count` closed-loop exchanges of `request` (its id replaced each time) after a tenth as many.
Result<std::vector<Micros>> closedLoop(Child& child, LineStream& replies, const FloorKind& kind, long count) {
  std::vector<Micros> times;
  long warmUp = std::max(1L, count / 10);
  for (long i = 0; i < warmUp + count; ++i) {
    Kind asKind{kind.name, kind.method, kind.params};
    std::string request = requestLine(asKind, 1000 + i);
    auto sent = Clock::now();
    if (!child.write(request)) return makeError("cannot write to " + std::string(kind.name));
    Result<LineStream::Line> reply = replies.next();
    if (!reply) return std::move(reply).error();
    if (reply->text.find("\"result\"") == std::string::npos)
      return makeError(fmt::format("{} failed: {}", kind.name, reply->text.substr(0, 300)));
    if (i >= warmUp)
      times.push_back(std::chrono::duration<double, std::micro>(reply->arrived - sent).count());
  }
  std::sort(times.begin(), times.end());
  return times;
}

}  // namespace

Result<std::vector<FloorFigures>> measureAboveFloor(const Options& options, const std::string& directory) {
  Result<std::unique_ptr<FakeRegistry>> fake = startFloorRegistry(options, directory);
  if (!fake) return std::move(fake).error();
  const std::string base = (*fake)->baseUrl();
  Result<Child> server =
      spawn(options.server, {"stdio"}, directory + "/floor-server.err", {{"CORVANE_REGISTRY_URL", base}});
  if (!server) return std::move(server).error();
  LineStream serverReplies(server->fd(STDOUT_FILENO));
  if (!server->write(std::string(kInitialize) + "\n") || !serverReplies.next())
    return makeError("the server did not answer initialize");
  // Measured once the server has settled: it loads libcurl beside the session at start-up, and
  // the first kind measured while that ran read ~50 µs above the floor for a tools/list that
  // costs ~3 µs once it is done.
  std::this_thread::sleep_for(kSettleAfterStart);

  std::vector<FloorFigures> figures;
  for (const FloorKind& kind : floorKinds()) {
    std::vector<std::string> urls;
    for (std::string_view path : kind.paths) urls.push_back(base + std::string(path));
    Result<Child> relay = spawn(options.relay, urls, directory + "/relay.err");
    if (!relay) return std::move(relay).error();
    LineStream relayReplies(relay->fd(STDOUT_FILENO));
    // Taken in turns, so that a change in the machine's load falls on both alike.
    FloorFigures kindFigures{std::string(kind.name), {}, {}};
    for (int round = 0; round < 5; ++round) {
      Result<std::vector<Micros>> onServer = closedLoop(*server, serverReplies, kind, options.closedLoop / 5);
      if (!onServer) return std::move(onServer).error();
      Result<std::vector<Micros>> onRelay = closedLoop(*relay, relayReplies, kind, options.closedLoop / 5);
      if (!onRelay) return std::move(onRelay).error();
      kindFigures.server.insert(kindFigures.server.end(), onServer->begin(), onServer->end());
      kindFigures.relay.insert(kindFigures.relay.end(), onRelay->begin(), onRelay->end());
    }
    std::sort(kindFigures.server.begin(), kindFigures.server.end());
    std::sort(kindFigures.relay.begin(), kindFigures.relay.end());
    figures.push_back(std::move(kindFigures));
    if (Result<int> status = finish(*relay); !status || *status != 0) return makeError("the relay failed");
  }
  if (Result<int> status = finish(*server); !status || *status != 0) return makeError("the server failed");
  return figures;
}

}  // namespace bench
