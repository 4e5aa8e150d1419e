#include "bench/session_measurements.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "bench/session_processes.h"
#include "json/document.h"

namespace bench {

namespace {

Micros micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// A field of /proc/PID/status in kB ("VmRSS", "VmHWM").
Result<long> statusKilobytes(pid_t pid, std::string_view field) {
  long kilobytes = testproc::statusKilobytes(pid, field);
  if (kilobytes < 0) return makeError(fmt::format("no {} in /proc/{}/status", field, pid));
  return kilobytes;
}

// The reply's id, or an error when the reply is not a successful answer.
Result<long> successfulReplyId(const std::string& line) {
  Result<json::Document> document = json::Document::parse(line);
  if (!document) return makeError("a reply is not JSON: " + document.error().text);
  simdjson::dom::element root = document->root();
  int64_t id = 0;
  if (root["id"].get_int64().get(id) != simdjson::SUCCESS) return makeError("a reply has no integer id");
  if (root["result"].error() != simdjson::SUCCESS)
    return makeError(fmt::format("request {} failed: {}", id, line.substr(0, 300)));
  return static_cast<long>(id);
}

// The reply without its id, the same for every request of one kind.
std::string_view replyBody(std::string_view line) {
  size_t result = line.find(",\"result\":");
  return result == std::string_view::npos ? line : line.substr(result);
}

}  // namespace

// Start to initialize reply, many times over, and the first tool call after it, which also loads
// the HTTP library and opens the registry connection; once, the resident size of an idle server.
Result<StartupFigures> measureStartup(const Options& options) {
  StartupFigures figures;
  std::string line = std::string(kInitialize) + "\n";
  for (long run = 0; run < options.startupRuns; ++run) {
    auto started = Clock::now();
    Result<Child> child = spawn(options.server, {"stdio"}, "/dev/null");
    if (!child) return std::move(child).error();
    if (!child->write(line)) return makeError("cannot write to the server");
    LineStream replies(child->fd(STDOUT_FILENO));
    Result<LineStream::Line> reply = replies.next(10s);
    if (!reply) return makeError("start-up: " + reply.error().text);
    figures.runs.push_back(micros(reply->arrived - started));
    if (run == 0) {
      std::this_thread::sleep_for(200ms);  // let the start settle: the figure is for an idle server
      Result<long> rss = statusKilobytes(child->pid(), "VmRSS");
      if (!rss) return std::move(rss).error();
      figures.idleRssKb = *rss;
      Result<long> anon = statusKilobytes(child->pid(), "RssAnon");
      if (!anon) return std::move(anon).error();
      figures.idleRssAnonKb = *anon;
    }
    // Every other run waits as a client does that lists the tools before it calls one.
    const bool paused = run % 2 == 1;
    if (paused) std::this_thread::sleep_for(kFirstCallPause);
    auto sent = Clock::now();
    if (!child->write(requestLine(kFirstCallKind, 2))) return makeError("cannot write to the server");
    Result<LineStream::Line> answer = replies.next(10s);
    if (!answer) return makeError("first call: " + answer.error().text);
    if (Result<long> id = successfulReplyId(answer->text); !id) return std::move(id).error();
    (paused ? figures.firstCallAfterPause : figures.firstCall).push_back(micros(answer->arrived - sent));
    Result<int> status = finish(*child);
    if (!status || *status != 0) return makeError("start-up: the server did not end cleanly at end of input");
  }
  std::sort(figures.runs.begin(), figures.runs.end());
  std::sort(figures.firstCall.begin(), figures.firstCall.end());
  std::sort(figures.firstCallAfterPause.begin(), figures.firstCallAfterPause.end());
  return figures;
}

// One server: closed loop per kind (also recording each kind's reference reply), then the burst.
Result<SessionFigures> measureSession(const Options& options, const std::string& directory) {
  Result<Server> server = Server::start(options, directory + "/session.err");
  if (!server) return std::move(server).error();
  SessionFigures figures;
  std::vector<std::string> reference(kKindCount);
  long id = 1;

  for (size_t k = 0; k < kKindCount; ++k) {
    long warmUp = std::max(1L, options.closedLoop / 10);
    for (long i = 0; i < warmUp + options.closedLoop; ++i) {
      std::string request = requestLine(kKinds[k], ++id);
      auto sent = Clock::now();
      Result<std::string> reply = server->call(request);
      auto arrived = Clock::now();
      if (!reply) return std::move(reply).error();
      Result<long> replyId = successfulReplyId(*reply);
      if (!replyId) return std::move(replyId).error();
      if (*replyId != id) return makeError(fmt::format("reply {} came for request {}", *replyId, id));
      if (reference[k].empty()) reference[k] = replyBody(*reply);
      if (replyBody(*reply) != reference[k])
        return makeError(fmt::format("{} answered differently", kKinds[k].name));
      if (i >= warmUp) figures.kinds[k].closedLoop.push_back(micros(arrived - sent));
    }
  }

  // The burst: one writer puts every request into the pipe as fast as the server takes them, with
  // at most kBurstWindow unanswered (past the server's calls in flight and waiting room it would
  // answer "server busy"); this thread reads the replies meanwhile, so neither side can block the
  // other for good.
  constexpr long kBurstWindow = 512;
  std::atomic<long> repliesRead = 0;
  const long firstId = id + 1;
  std::vector<std::string> requests;
  for (long i = 0; i < options.requests; ++i)
    requests.push_back(requestLine(kKinds[i % kKindCount], firstId + i));
  // Nanoseconds since burstStart at which each request's write returned; 0 until then.
  std::vector<std::atomic<int64_t>> written(requests.size());
  std::atomic<bool> writeFailed = false;
  const auto burstStart = Clock::now();
  auto sinceStart = [&] { return std::max<int64_t>(1, (Clock::now() - burstStart).count()); };
  std::thread writer([&] {
    for (size_t i = 0; i < requests.size() && !writeFailed; ++i) {
      while (static_cast<long>(i) - repliesRead.load() >= kBurstWindow) std::this_thread::yield();
      writeFailed = !server->process().write(requests[i]);
      written[i] = sinceStart();
    }
  });
  Status checked;
  std::vector<bool> answered(requests.size());
  Clock::time_point lastArrival = burstStart;
  for (long i = 0; i < options.requests && checked.ok(); ++i) {
    Result<LineStream::Line> reply = server->replies().next();
    ++repliesRead;
    if (!reply) {
      checked =
          makeError(fmt::format("burst: reply {} of {}: {}", i + 1, options.requests, reply.error().text));
      break;
    }
    lastArrival = reply->arrived;
    // Replies leave as their requests finish, so they are matched by id.
    Result<long> replyId = successfulReplyId(reply->text);
    long index = replyId ? *replyId - firstId : -1;
    size_t k = static_cast<size_t>(index) % kKindCount;
    if (!replyId) {
      checked = std::move(replyId).error();
    } else if (index < 0 || index >= options.requests || answered[static_cast<size_t>(index)]) {
      checked = makeError(fmt::format("burst: reply {} unexpected or repeated", *replyId));
    } else if (replyBody(reply->text) != reference[k]) {
      checked = makeError(fmt::format("burst: {} (id {}) answered differently", kKinds[k].name, *replyId));
    } else {
      // The reply can overtake the writer's stamp by a hair; then the stamp is waited for and the
      // latency counts as zero.
      answered[static_cast<size_t>(index)] = true;
      std::atomic<int64_t>& stamp = written[static_cast<size_t>(index)];
      while (stamp == 0) std::this_thread::yield();
      auto writtenAt = burstStart + Clock::duration(stamp.load());
      figures.kinds[k].burst.push_back(std::max(0.0, micros(reply->arrived - writtenAt)));
    }
  }
  if (!checked) server->process().sendSignal(SIGKILL);  // unblocks a writer stuck on a full pipe
  writer.join();
  if (!checked) return std::move(checked).error();
  if (writeFailed) return makeError("burst: a request could not be written");
  figures.burstWall = micros(lastArrival - burstStart);
  figures.burstRequests = options.requests;

  Result<long> rss = statusKilobytes(server->process().pid(), "VmRSS");
  if (!rss) return std::move(rss).error();
  figures.rssAfterKb = *rss;
  Result<int> status = finish(server->process());
  if (!status || *status != 0) return makeError("the session server did not end cleanly at end of input");
  for (KindFigures& kind : figures.kinds) {
    std::sort(kind.closedLoop.begin(), kind.closedLoop.end());
    std::sort(kind.burst.begin(), kind.burst.end());
  }
  return figures;
}

// getProviderDocs of a document whose registry answer is options.largeBytes long.
Result<LargeAnswerFigures> measureLargeAnswer(const Options& options, const std::string& directory) {
  Result<Server> server = Server::start(options, directory + "/large.err");
  if (!server) return std::move(server).error();
  LargeAnswerFigures figures;
  std::this_thread::sleep_for(200ms);  // the server idle, libcurl loaded beside the session
  Result<long> before = statusKilobytes(server->process().pid(), "VmHWM");
  if (!before) return std::move(before).error();
  figures.hwmBeforeKb = *before;

  std::string request = fmt::format(
      R"({{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{{"name":"getProviderDocs","arguments":{{"providerDocID":"{}"}}}}}})",
      kLargeDocID);
  auto sent = Clock::now();
  Result<std::string> reply = server->call(request);
  figures.callTime = micros(Clock::now() - sent);
  if (!reply) return std::move(reply).error();
  Result<json::Document> document = json::Document::parse(*reply);
  if (!document) return makeError("the large reply is not JSON");
  std::string_view text;
  if (document->root()["result"]["content"].at(0)["text"].get_string().get(text) != simdjson::SUCCESS)
    return makeError("the large reply holds no text: " + reply->substr(0, 300));
  // The fake's generated document: a fixed JSON frame around the letters a to z, over and over.
  constexpr size_t kFrame =
      std::string_view(R"({"data":{"type":"provider-docs","id":"generated","attributes":{"content":")")
          .size() +
      std::string_view(R"("}}})").size();
  bool filler = true;
  for (size_t i = 0; i < text.size() && filler; ++i) filler = text[i] == static_cast<char>('a' + i % 26);
  if (text.size() + kFrame != static_cast<size_t>(options.largeBytes) || !filler)
    return makeError(fmt::format("the large document came back changed ({} bytes of text)", text.size()));
  figures.replyBytes = reply->size();

  Result<long> after = statusKilobytes(server->process().pid(), "VmHWM");
  if (!after) return std::move(after).error();
  figures.hwmAfterKb = *after;
  reply = std::string();
  std::this_thread::sleep_for(200ms);  // what the server keeps once the call is over
  Result<long> rss = statusKilobytes(server->process().pid(), "VmRSS");
  if (!rss) return std::move(rss).error();
  figures.rssAfterKb = *rss;
  Result<long> anon = statusKilobytes(server->process().pid(), "RssAnon");
  if (!anon) return std::move(anon).error();
  figures.rssAnonAfterKb = *anon;
  Result<int> status = finish(server->process());
  if (!status || *status != 0) return makeError("the large-answer server did not end cleanly");
  return figures;
}

// Rounds of `calls` getProviderDocs sent at once, each answered by the fake after 20 ms.
Result<ParallelFigures> measureParallel(const Options& options, const std::string& directory, int calls) {
  Result<Server> server = Server::start(options, directory + fmt::format("/parallel-{}.err", calls));
  if (!server) return std::move(server).error();
  ParallelFigures figures{calls, {}};
  long id = 1;
  for (int round = 0; round <= kParallelRounds; ++round) {  // round 0 opens the connections
    std::string batch;
    for (int i = 0; i < calls; ++i) {
      batch += fmt::format(
          R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"getProviderDocs","arguments":{{"providerDocID":"slow-20ms"}}}}}})"
          "\n",
          ++id);
    }
    auto sent = Clock::now();
    if (!server->process().write(batch)) return makeError("cannot write to the server");
    for (int i = 0; i < calls; ++i) {
      Result<LineStream::Line> reply = server->replies().next();
      if (!reply) return std::move(reply).error();
      if (Result<long> replyId = successfulReplyId(reply->text); !replyId) return std::move(replyId).error();
    }
    if (round > 0) figures.rounds.push_back(micros(Clock::now() - sent));
  }
  Result<int> status = finish(server->process());
  if (!status || *status != 0) return makeError("the parallel-call server did not end cleanly");
  std::sort(figures.rounds.begin(), figures.rounds.end());
  return figures;
}

}  // namespace bench
