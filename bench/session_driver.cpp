// Drives the built server the way an MCP client does, over its standard streams, against the fake
// registry, and prints a markdown report: start-up time, idle and peak memory, one-at-a-time
// latency per kind of request, and a burst of requests over one pipe.
//
//   session_driver [--requests N] [--closed-loop N] [--startup-runs N] [--large-bytes N]
//                  [--server PATH] [--fake-registry PATH] [--fixtures DIR]
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"
#include "json/document.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kReplyTimeout = 90s;  // above the server's own 60 s registry limit
constexpr std::string_view kListening = "listening on 127.0.0.1:";
constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
    R"("capabilities":{},"clientInfo":{"name":"session-driver","version":"1"}}})";
// The generated document of the large-answer run; the fake makes its body exactly this long.
constexpr std::string_view kLargeDocRoute = "/v2/provider-docs/generated-large generate=";
constexpr std::string_view kLargeDocID = "generated-large";
// The parallel run's document: answered by the fake after 20 ms.
constexpr std::string_view kSlowDocRoute = "/v2/provider-docs/slow-20ms delay=20 file=doc-8894603.json";
constexpr int kSlowDocDelayMs = 20;
constexpr int kParallelRounds = 20;

// The kinds of request in the mix, each answered from testdata/interop.
struct Kind {
  std::string_view name;
  std::string_view method;
  std::string_view params;  // the "params" member's JSON, empty for none
};
constexpr Kind kKinds[] = {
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
constexpr size_t kKindCount = std::size(kKinds);
constexpr const Kind& kFirstCallKind = kKinds[3];  // getProviderDocs: one registry request

std::string requestLine(const Kind& kind, long id) {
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
    if (i + 1 >= argc) return makeError(fmt::format("{} needs a value", name));
    std::string_view value = argv[++i];
    if (auto number = numbers.find(name); number != numbers.end()) {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), *number->second);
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

// A started program with pipes on standard input and output; standard error goes to a file.
class Child {
 public:
  static Result<Child> spawn(const std::vector<std::string>& args, const std::string& stderrPath) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return makeError("pipe failed");
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return makeError("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<std::string> argvText = args;
    std::vector<char*> argvPointers;
    for (std::string& arg : argvText) argvPointers.push_back(arg.data());
    argvPointers.push_back(nullptr);
    Child child;
    int spawned = posix_spawn(&child.pid_, args[0].c_str(), &actions, nullptr, argvPointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    child.stdin_ = in[1];
    child.stdout_ = out[0];
    if (spawned != 0) return makeError(fmt::format("cannot run {}", args[0]));
    return child;
  }

  Child() = default;
  Child(Child&& other) noexcept { *this = std::move(other); }
  Child& operator=(Child&& other) noexcept {
    std::swap(pid_, other.pid_);
    std::swap(stdin_, other.stdin_);
    std::swap(stdout_, other.stdout_);
    return *this;
  }
  ~Child() {
    closeStdin();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }

  pid_t pid() const { return pid_; }
  int stdoutFd() const { return stdout_; }

  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void closeStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  // Ends the program the way a client does (end of input) and returns its exit status.
  Result<int> finish(std::chrono::milliseconds timeout = 10s) {
    closeStdin();
    if (pid_ <= 0) return makeError("no program to wait for");
    auto deadline = Clock::now() + timeout;
    while (true) {
      int status = 0;
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        if (!WIFEXITED(status)) return makeError("the program was killed by a signal");
        return WEXITSTATUS(status);
      }
      if (Clock::now() > deadline) return makeError("the program did not end at end of input");
      std::this_thread::sleep_for(1ms);
    }
  }

  void signal(int number) const {
    if (pid_ > 0) kill(pid_, number);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

// Splits a descriptor's bytes into lines, stamping each with the time its last byte arrived.
class LineStream {
 public:
  explicit LineStream(int fd) : fd_(fd) {}

  struct Line {
    std::string text;
    Clock::time_point arrived;
  };

  Result<Line> next(std::chrono::milliseconds timeout = kReplyTimeout) {
    auto deadline = Clock::now() + timeout;
    while (true) {
      size_t newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) {
        Line line{buffer_.substr(start_, newline - start_), stamp_};
        start_ = scanned_ = newline + 1;
        return line;
      }
      if (start_ > 0) {  // only the unfinished line is kept
        buffer_.erase(0, start_);
        start_ = 0;
      }
      scanned_ = buffer_.size();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd readable{fd_, POLLIN, 0};
      int polled = poll(&readable, 1, static_cast<int>(std::max<long>(0, left.count())));
      if (polled < 0 && errno == EINTR) continue;
      if (polled == 0) return makeError("no reply in time");
      char chunk[1 << 16];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return makeError("the output ended before the reply");
      stamp_ = Clock::now();
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  size_t start_ = 0;    // first byte of the unread rest
  size_t scanned_ = 0;  // no line feed before this in the unread rest
  Clock::time_point stamp_;
};

// A field of /proc/PID/status in kB ("VmRSS", "VmHWM").
Result<long> statusKilobytes(pid_t pid, std::string_view field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return makeError(fmt::format("no {} in /proc/{}/status", field, pid));
}

struct TempDir {
  std::string path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

// The fake registry on the interop fixtures plus one generated large document.
class FakeRegistry {
 public:
  static Result<FakeRegistry> start(const Options& options, const std::string& directory) {
    std::ifstream fixtureRoutes(options.fixtures + "/routes.txt", std::ios::binary);
    if (!fixtureRoutes) return makeError(fmt::format("cannot read {}/routes.txt", options.fixtures));
    std::stringstream routes;
    routes << fixtureRoutes.rdbuf() << "\n"
           << kLargeDocRoute << options.largeBytes << "\n"
           << kSlowDocRoute << "\n";
    std::string routesPath = directory + "/routes.txt";
    std::ofstream(routesPath, std::ios::binary) << routes.str();

    Result<Child> child =
        Child::spawn({options.fakeRegistry, "--routes", routesPath, "--fixtures", options.fixtures},
                     directory + "/fake.err");
    if (!child) return std::move(child).error();
    FakeRegistry fake;
    fake.child_ = std::move(*child);
    LineStream output(fake.child_.stdoutFd());
    Result<LineStream::Line> first = output.next(10s);
    if (!first || !first->text.starts_with(kListening))
      return makeError("the fake registry did not start (see " + directory + "/fake.err)");
    fake.url_ = "http://127.0.0.1:" + first->text.substr(kListening.size());
    return fake;
  }

  FakeRegistry() = default;
  FakeRegistry(FakeRegistry&&) = default;
  ~FakeRegistry() {
    child_.signal(SIGTERM);
    (void)child_.finish(5s);
  }

  const std::string& url() const { return url_; }

 private:
  Child child_;
  std::string url_;
};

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

class Server {
 public:
  static Result<Server> start(const Options& options, const std::string& stderrPath) {
    Result<Child> child = Child::spawn({options.server, "stdio"}, stderrPath);
    if (!child) return std::move(child).error();
    Server server(std::move(*child));
    if (Result<std::string> reply = server.call(kInitialize); !reply) return std::move(reply).error();
    return server;
  }

  Result<std::string> call(std::string_view line) {
    if (!child_.write(line) || (!line.ends_with('\n') && !child_.write("\n")))
      return makeError("cannot write to the server");
    Result<LineStream::Line> reply = replies_.next();
    if (!reply) return std::move(reply).error();
    return std::move(reply->text);
  }

  Child& process() { return child_; }
  LineStream& replies() { return replies_; }

 private:
  explicit Server(Child child) : child_(std::move(child)), replies_(child_.stdoutFd()) {}
  Child child_;
  LineStream replies_;
};

using Micros = double;

Micros micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Nearest-rank percentile of sorted samples.
Micros percentile(const std::vector<Micros>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

std::string formatMicros(Micros us) {
  if (us >= 10'000) return fmt::format("{:.1f} ms", us / 1000);
  if (us >= 1000) return fmt::format("{:.2f} ms", us / 1000);
  return fmt::format("{:.0f} µs", us);
}

struct StartupFigures {
  std::vector<Micros> runs;       // sorted
  std::vector<Micros> firstCall;  // sorted
  long idleRssKb = 0;
};

// Start to initialize reply, many times over, and the first tool call after it, which also loads
// the HTTP library and opens the registry connection; once, the resident size of an idle server.
Result<StartupFigures> measureStartup(const Options& options) {
  StartupFigures figures;
  std::string line = std::string(kInitialize) + "\n";
  for (long run = 0; run < options.startupRuns; ++run) {
    auto started = Clock::now();
    Result<Child> child = Child::spawn({options.server, "stdio"}, "/dev/null");
    if (!child) return std::move(child).error();
    if (!child->write(line)) return makeError("cannot write to the server");
    LineStream replies(child->stdoutFd());
    Result<LineStream::Line> reply = replies.next(10s);
    if (!reply) return makeError("start-up: " + reply.error().text);
    figures.runs.push_back(micros(reply->arrived - started));
    if (run == 0) {
      std::this_thread::sleep_for(200ms);  // let the start settle: the figure is for an idle server
      Result<long> rss = statusKilobytes(child->pid(), "VmRSS");
      if (!rss) return std::move(rss).error();
      figures.idleRssKb = *rss;
    }
    auto sent = Clock::now();
    if (!child->write(requestLine(kFirstCallKind, 2))) return makeError("cannot write to the server");
    Result<LineStream::Line> answer = replies.next(10s);
    if (!answer) return makeError("first call: " + answer.error().text);
    if (Result<long> id = successfulReplyId(answer->text); !id) return std::move(id).error();
    figures.firstCall.push_back(micros(answer->arrived - sent));
    Result<int> status = child->finish();
    if (!status || *status != 0) return makeError("start-up: the server did not end cleanly at end of input");
  }
  std::sort(figures.runs.begin(), figures.runs.end());
  std::sort(figures.firstCall.begin(), figures.firstCall.end());
  return figures;
}

struct KindFigures {
  std::vector<Micros> closedLoop;  // sorted
  std::vector<Micros> burst;       // sorted
};

struct SessionFigures {
  std::vector<KindFigures> kinds = std::vector<KindFigures>(kKindCount);
  Micros burstWall = 0;
  long burstRequests = 0;
  long rssAfterKb = 0;
};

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

  // The burst: one writer puts every request into the pipe as fast as the server takes them; this
  // thread reads the replies meanwhile, so neither side can block the other for good.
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
      writeFailed = !server->process().write(requests[i]);
      written[i] = sinceStart();
    }
  });
  Status checked;
  std::vector<bool> answered(requests.size());
  Clock::time_point lastArrival = burstStart;
  for (long i = 0; i < options.requests && checked.ok(); ++i) {
    Result<LineStream::Line> reply = server->replies().next();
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
  if (!checked) server->process().signal(SIGKILL);  // unblocks a writer stuck on a full pipe
  writer.join();
  if (!checked) return std::move(checked).error();
  if (writeFailed) return makeError("burst: a request could not be written");
  figures.burstWall = micros(lastArrival - burstStart);
  figures.burstRequests = options.requests;

  Result<long> rss = statusKilobytes(server->process().pid(), "VmRSS");
  if (!rss) return std::move(rss).error();
  figures.rssAfterKb = *rss;
  Result<int> status = server->process().finish();
  if (!status || *status != 0) return makeError("the session server did not end cleanly at end of input");
  for (KindFigures& kind : figures.kinds) {
    std::sort(kind.closedLoop.begin(), kind.closedLoop.end());
    std::sort(kind.burst.begin(), kind.burst.end());
  }
  return figures;
}

struct LargeAnswerFigures {
  long hwmBeforeKb = 0;
  long hwmAfterKb = 0;
  Micros callTime = 0;
  size_t replyBytes = 0;
};

// getProviderDocs of a document whose registry answer is options.largeBytes long.
Result<LargeAnswerFigures> measureLargeAnswer(const Options& options, const std::string& directory) {
  Result<Server> server = Server::start(options, directory + "/large.err");
  if (!server) return std::move(server).error();
  LargeAnswerFigures figures;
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
  Result<int> status = server->process().finish();
  if (!status || *status != 0) return makeError("the large-answer server did not end cleanly");
  return figures;
}

struct ParallelFigures {
  int calls = 0;
  std::vector<Micros> rounds;  // sorted: from the first request written to the last reply read
};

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
  Result<int> status = server->process().finish();
  if (!status || *status != 0) return makeError("the parallel-call server did not end cleanly");
  std::sort(figures.rounds.begin(), figures.rounds.end());
  return figures;
}

void printReport(const Options& options, const StartupFigures& startup, const SessionFigures& session,
                 const LargeAnswerFigures& large, const std::vector<ParallelFigures>& parallel) {
  fmt::print("### Start-up and memory\n\n");
  fmt::print("| Figure | Value | Target |\n|---|---|---|\n");
  fmt::print("| start to initialize reply, median of {} runs | {} (min {}, p90 {}) | < 10 ms |\n",
             startup.runs.size(), formatMicros(percentile(startup.runs, 50)),
             formatMicros(startup.runs.front()), formatMicros(percentile(startup.runs, 90)));
  fmt::print("| first tool call of each of those runs ({}), median | {} (p90 {}) | |\n", kFirstCallKind.name,
             formatMicros(percentile(startup.firstCall, 50)),
             formatMicros(percentile(startup.firstCall, 90)));
  auto mib = [](long kilobytes) { return static_cast<double>(kilobytes) / 1024; };
  fmt::print("| resident memory when idle (VmRSS after initialize) | {:.1f} MiB | < 10 MB |\n",
             mib(startup.idleRssKb));
  fmt::print("| resident memory after the session below (VmRSS) | {:.1f} MiB | |\n", mib(session.rssAfterKb));
  fmt::print(
      "| peak memory serving a registry answer of {} bytes (VmHWM; {:.1f} MiB before the call) | {:.1f} MiB "
      "= {:.2f} × the answer | < 4 × |\n",
      options.largeBytes, mib(large.hwmBeforeKb), mib(large.hwmAfterKb),
      static_cast<double>(large.hwmAfterKb) * 1024 / static_cast<double>(options.largeBytes));
  fmt::print("| that getProviderDocs call, request to its reply of {} bytes | {} | |\n\n", large.replyBytes,
             formatMicros(large.callTime));

  fmt::print("### Session: {} requests in one burst over one pipe\n\n", session.burstRequests);
  fmt::print("Every reply arrived once, each a success equal to the closed-loop reply of its kind.\n\n");
  fmt::print("Throughput: {:.0f} calls per second ({} requests in {}).\n\n",
             static_cast<double>(session.burstRequests) / (session.burstWall / 1e6), session.burstRequests,
             formatMicros(session.burstWall));
  fmt::print(
      "| Kind | Requests in the burst | Burst p50 | Burst p99 | Closed loop p50 | Closed loop p99 |\n");
  fmt::print("|---|---|---|---|---|---|\n");
  for (size_t k = 0; k < kKindCount; ++k) {
    const KindFigures& kind = session.kinds[k];
    fmt::print("| {} | {} | {} | {} | {} | {} |\n", kKinds[k].name, kind.burst.size(),
               formatMicros(percentile(kind.burst, 50)), formatMicros(percentile(kind.burst, 99)),
               formatMicros(percentile(kind.closedLoop, 50)), formatMicros(percentile(kind.closedLoop, 99)));
  }
  fmt::print("\nClosed loop: {} requests per kind, one at a time, after {} of warm-up.\n", options.closedLoop,
             std::max(1L, options.closedLoop / 10));

  fmt::print("\n### Parallel tool calls against a registry answering after {} ms\n\n", kSlowDocDelayMs);
  fmt::print("| getProviderDocs calls sent at once | Rounds | Median | p90 | Max |\n|---|---|---|---|---|\n");
  for (const ParallelFigures& figures : parallel) {
    fmt::print("| {} | {} | {} | {} | {} |\n", figures.calls, figures.rounds.size(),
               formatMicros(percentile(figures.rounds, 50)), formatMicros(percentile(figures.rounds, 90)),
               formatMicros(figures.rounds.back()));
  }
  fmt::print(
      "\nA round runs from writing all its requests to reading the last reply; the session runs 16 at "
      "once.\n");
}

Status run(const Options& options) {
  TempDir directory;
  if (directory.path.empty()) return makeError("cannot make a temporary directory");
  // Registry traffic stays on this machine.
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
    unsetenv(name);
  Result<FakeRegistry> fake = FakeRegistry::start(options, directory.path);
  if (!fake) return std::move(fake).error();
  setenv("CORVANE_REGISTRY_URL", fake->url().c_str(), 1);

  Result<StartupFigures> startup = measureStartup(options);
  if (!startup) return wrapError("start-up", std::move(startup).error());
  Result<SessionFigures> session = measureSession(options, directory.path);
  if (!session) return wrapError("session", std::move(session).error());
  Result<LargeAnswerFigures> large = measureLargeAnswer(options, directory.path);
  if (!large) return wrapError("large answer", std::move(large).error());
  std::vector<ParallelFigures> parallel;
  for (int calls : {8, 32}) {
    Result<ParallelFigures> figures = measureParallel(options, directory.path, calls);
    if (!figures) return wrapError("parallel calls", std::move(figures).error());
    parallel.push_back(std::move(*figures));
  }
  printReport(options, *startup, *session, *large, parallel);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // a server that died shows up as a failed write
  Result<Options> options = parseOptions(argc, argv);
  if (!options) {
    fmt::print(stderr, "session_driver: {}\n", options.error().text);
    return 2;
  }
  if (Status done = run(*options); !done) {
    fmt::print(stderr, "session_driver: {}\n", done.error().text);
    return 1;
  }
  return 0;
}
