// The workflow of an assistant, timed with and without the cache: resolveProviderDocID for three
// slugs of one provider version (a 5,000-document index), four getProviderDocs, one searchModules
// and two moduleDetails, one call after another, against the fake registry answering every request
// after --delay ms (50 by default). Prints a markdown table of the medians over --runs runs.
//
//   cache_workflow [--delay MS] [--runs N]
//
// off and memory: two runs in one server (the second is what a cache changes); redis: one run in
// a first server, then one in a second server sharing the same redis-server (a second replica).
// Then the cache's own cost on a miss: getProviderDocs of 50 documents never asked before, per
// call, with each setting, against a registry answering at once and one answering after the delay.
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/result.h"
#include "tests/fake_registry_fixture.h"
#include "tests/jsonrpc_lines.h"
#include "tests/process_util.h"
#include "tests/redis_server.h"
#include "tests/scoped_env.h"
#include "tests/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

constexpr int kIndexDocuments = 5000;
constexpr const char* kSlugs[] = {"s3_bucket", "vpc", "instance"};
constexpr const char* kModules[] = {"quillon/vpc/aws/5.1.0", "quillon/vpc/aws/5.0.0"};

// The index of quillon/aws 5.31.0: documents 1..5000, three of which have the workflow's slugs.
std::string generatedIndex() {
  std::string docs;
  for (int id = 1; id <= kIndexDocuments; ++id) {
    std::string slug = id <= 3 ? kSlugs[id - 1] : fmt::format("service_{}", id);
    if (!docs.empty()) docs += ",\n";
    docs += fmt::format(
        R"({{"id":"{}","title":"aws_{}","path":"website/docs/r/{}.html.markdown","slug":"{}","category":"resources","subcategory":"Generated","language":"cvl"}})",
        id, slug, slug, slug);
  }
  return fmt::format(
      R"({{"id":"quillon/aws/5.31.0","owner":"quillon","namespace":"quillon","name":"aws","version":"5.31.0","published_at":"2024-12-12T21:19:07Z","downloads":1,"tier":"official","docs":[{}]}})",
      docs);
}

std::string routes(const std::string& directory, int delayMs) {
  std::ofstream(directory + "/index.json") << generatedIndex();
  std::string text =
      fmt::format("/v1/providers/quillon/aws/5.31.0 delay={} file={}/index.json\n", delayMs, directory);
  for (int id = 1; id <= 4; ++id) {
    text += fmt::format("/v2/provider-docs/{} delay={} generate=20000\n", id, delayMs);
  }
  const std::string interop = std::string(CORVANE_TESTDATA_DIR) + "/interop";
  text +=
      fmt::format("/v1/modules/search?q='aws%20vpc'&offset=0 delay={} file={}/modules-search-aws-vpc.json\n",
                  delayMs, interop);
  for (const char* module : kModules) {
    text += fmt::format("/v1/modules/{}?offset=0 delay={} file={}/module-quillon-vpc-aws-5.1.0.json\n",
                        module, delayMs, interop);
  }
  return text;
}

std::vector<std::string> workflow() {
  std::vector<std::string> lines;
  int id = 0;
  for (const char* slug : kSlugs) {
    lines.push_back(jsonrpc::toolCall(
        ++id, "resolveProviderDocID",
        fmt::format(
            R"({{"providerName":"aws","providerNamespace":"quillon","serviceSlug":"{}","providerVersion":"5.31.0"}})",
            slug)));
  }
  for (int doc = 1; doc <= 4; ++doc) {
    lines.push_back(
        jsonrpc::toolCall(++id, "getProviderDocs", fmt::format(R"({{"providerDocID":"{}"}})", doc)));
  }
  lines.push_back(jsonrpc::toolCall(++id, "searchModules", R"({"moduleQuery":"aws vpc"})"));
  for (const char* module : kModules) {
    lines.push_back(jsonrpc::toolCall(++id, "moduleDetails", fmt::format(R"({{"moduleID":"{}"}})", module)));
  }
  return lines;
}

// One run of the workflow in `server`, one call after another; its wall time, or an error.
Result<Clock::duration> runWorkflow(testproc::RunningProcess& server) {
  const Clock::time_point start = Clock::now();
  for (const std::string& line : workflow()) {
    if (!server.writeLine(line)) return makeError("the server stopped reading");
    std::optional<std::string> reply = server.readLine(60s);
    if (!reply) return makeError("no reply to " + line);
    if (reply->find("\"isError\":true") != std::string::npos || reply->find("\"error\"") != std::string::npos)
      return makeError("failed: " + *reply);
  }
  return Clock::now() - start;
}

std::unique_ptr<testproc::RunningProcess> startServer(const std::string& registryUrl,
                                                      const std::string& cache) {
  testproc::ProcessOptions options = jsonrpc::stdioOptions(registryUrl);
  options.args = {"stdio", "--cache", cache};
  options.err = testproc::Stream::closed();
  return std::make_unique<testproc::RunningProcess>(CORVANE_SERVER_BINARY, options);
}

// Two runs in one server, or with `replica`, the first in one server and the second in another.
Result<std::pair<Clock::duration, Clock::duration>> twoRuns(const std::string& registryUrl,
                                                            const std::string& cache, bool replica) {
  std::unique_ptr<testproc::RunningProcess> server = startServer(registryUrl, cache);
  Result<Clock::duration> first = runWorkflow(*server);
  if (!first) return std::move(first).error();
  if (replica) {
    (void)server->wait(30s);
    server = startServer(registryUrl, cache);
  }
  Result<Clock::duration> second = runWorkflow(*server);
  if (!second) return std::move(second).error();
  (void)server->wait(30s);
  return std::pair{*first, *second};
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

constexpr int kMissCalls = 50;

// The mean time of a getProviderDocs whose document was never asked before, in one server.
Result<double> missTime(const std::string& registryUrl, const std::string& cache, int round) {
  std::unique_ptr<testproc::RunningProcess> server = startServer(registryUrl, cache);
  // One call first, so that starting up and connecting are not counted.
  auto call = [&](int id) {
    return jsonrpc::toolCall(id, "getProviderDocs",
                             fmt::format(R"({{"providerDocID":"{}"}})", round * 1000 + id));
  };
  if (!server->writeLine(call(0)) || !server->readLine(60s)) return makeError("no reply");
  const Clock::time_point start = Clock::now();
  for (int id = 1; id <= kMissCalls; ++id) {
    if (!server->writeLine(call(id))) return makeError("the server stopped reading");
    std::optional<std::string> reply = server->readLine(60s);
    if (!reply || reply->find("\"isError\"") != std::string::npos) return makeError("no answer to a miss");
  }
  const double perCall = milliseconds(Clock::now() - start) / kMissCalls;
  (void)server->wait(30s);
  return perCall;
}

// Prints the miss cost of each setting against a registry answering after `delayMs`.
Status printMissCosts(int delayMs, int runs) {
  FakeRegistry::Options options;
  options.logRequests = false;
  Result<std::unique_ptr<FakeRegistry>> fake = FakeRegistry::launch(
      fmt::format("/v2/provider-docs/ prefix delay={} generate=20000\n", delayMs), options);
  if (!fake) return std::move(fake).error();
  RedisServer redis;
  if (!redis.running()) return makeError("no redis-server");
  std::map<std::string, std::vector<double>> times;
  const std::string settings[] = {"off", "memory", redis.url()};
  for (int round = 0; round < runs; ++round) {
    for (const std::string& setting : settings) {
      // Documents of a round of their own: none was asked before, Redis keeping them across rounds.
      Result<double> perCall = missTime((*fake)->baseUrl(), setting, round);
      if (!perCall) return std::move(perCall).error();
      times[setting].push_back(*perCall);
    }
  }
  const double off = median(times["off"]);
  fmt::print(
      "\nA miss (getProviderDocs of a new document, {} calls per run), registry delay {} ms, medians:\n\n",
      kMissCalls, delayMs);
  fmt::print("| cache | ms per call | cost over off |\n|---|---:|---:|\n");
  for (const std::string& setting : settings) {
    const double t = median(times[setting]);
    fmt::print("| {} | {:.3f} | {:+.3f} ms ({:+.2f} %) |\n", setting.starts_with("redis") ? "redis" : setting,
               t, t - off, 100 * (t - off) / off);
  }
  return {};
}

int run(int delayMs, int runs) {
  TemporaryDirectory directory("corvane-cache-bench");
  for (const char* name : kProxyVariables) unsetenv(name);
  FakeRegistry::Options fakeOptions;
  fakeOptions.logRequests = false;
  fakeOptions.fixturesDir = "";  // the routes name whole paths
  Result<std::unique_ptr<FakeRegistry>> fake =
      FakeRegistry::launch(routes(directory.path().string(), delayMs), fakeOptions);
  if (!fake) {
    fmt::print(stderr, "cache_workflow: {}\n", fake.error().text);
    return 1;
  }
  struct Mode {
    std::string label;
    bool redis;
    bool replica;
  };
  const Mode modes[] = {{"off", false, false},
                        {"memory", false, false},
                        {"redis (second replica)", true, true},
                        {"off (second replica)", false, true}};
  std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> times;
  for (int round = 0; round < runs; ++round) {
    for (const Mode& mode : modes) {
      std::unique_ptr<RedisServer> redis;
      if (mode.redis) redis = std::make_unique<RedisServer>();
      if (redis && !redis->running()) return 1;
      const std::string cache = mode.redis ? redis->url() : mode.label.substr(0, mode.label.find(' '));
      auto measured = twoRuns((*fake)->baseUrl(), cache, mode.replica);
      if (!measured) {
        fmt::print(stderr, "cache_workflow: {}: {}\n", mode.label, measured.error().text);
        return 1;
      }
      times[mode.label].first.push_back(milliseconds(measured->first));
      times[mode.label].second.push_back(milliseconds(measured->second));
    }
  }
  fmt::print("Registry delay {} ms per request, {} runs each, medians (ms):\n\n", delayMs, runs);
  fmt::print("| cache | first run | second run |\n|---|---:|---:|\n");
  for (const Mode& mode : modes) {
    fmt::print("| {} | {:.1f} | {:.1f} |\n", mode.label, median(times[mode.label].first),
               median(times[mode.label].second));
  }
  const double offFirst = median(times["off"].first);
  fmt::print("\nsecond run, off / memory: {:.1f}x\n",
             median(times["off"].second) / median(times["memory"].second));
  fmt::print("second replica's first run, off / redis: {:.1f}x\n",
             median(times["off (second replica)"].second) / median(times["redis (second replica)"].second));
  fmt::print(
      "first run, memory vs off: {:+.2f} %; redis vs off: {:+.2f} % (the three resolveProviderDocID share "
      "one index)\n",
      100 * (median(times["memory"].first) - offFirst) / offFirst,
      100 * (median(times["redis (second replica)"].first) - offFirst) / offFirst);
  for (int delay : {0, delayMs}) {
    if (Status printed = printMissCosts(delay, runs); !printed) {
      fmt::print(stderr, "cache_workflow: misses: {}\n", printed.error().text);
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int delayMs = 50;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--delay") {
      delayMs = std::atoi(argv[i + 1]);
    } else if (flag == "--runs") {
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else {
      fmt::print(stderr, "usage: cache_workflow [--delay MS] [--runs N]\n");
      return 2;
    }
  }
  if (argc % 2 == 0) {
    fmt::print(stderr, "usage: cache_workflow [--delay MS] [--runs N]\n");
    return 2;
  }
  return run(delayMs, runs);
}
