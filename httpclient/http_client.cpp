#include "httpclient/http_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stop_token>

#include "common/limits.h"
#include "httpclient/checked_options.h"
#include "httpclient/curl_library.h"
#include "httpclient/redacted_url.h"
#include "httpclient/status_text.h"
#include "httpclient/transfer.h"
#include "httpclient/transfer_loop.h"
#include "metrics/server_metrics.h"

namespace http {
namespace {

// How early libcurl's timer may fire, by our clock, and still count as the call's deadline.
constexpr auto kDeadlineSlack = std::chrono::milliseconds(20);

std::string firstNonEmptyEnv(const char* name, const char* fallback) {
  for (const char* n : {name, fallback}) {
    const char* value = std::getenv(n);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// "GET" -> "Get", the way errors name the method.
std::string methodLabel(std::string_view method) {
  std::string label(method);
  for (size_t i = 0; i < label.size(); ++i) {
    auto c = static_cast<unsigned char>(label[i]);
    label[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return label;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// curl accepts stray percent signs; a registry URL holding one is a caller's mistake worth reporting.
std::string invalidEscape(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && !(i + 2 < url.size() && isHex(url[i + 1]) && isHex(url[i + 2]))) {
      return std::string(url.substr(i, 3));
    }
  }
  return {};
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

struct ParsedUrl {
  UrlHandle handle{nullptr, nullptr};
  bool https = false;
};

Result<ParsedUrl> parseUrl(const CurlLibrary& curl, std::string_view url) {
  ParsedUrl parsed;
  parsed.handle = UrlHandle(curl.url(), curl.urlCleanup);
  if (!parsed.handle) return makeError("out of memory");
  if (std::string bad = invalidEscape(url); !bad.empty())
    return makeError(fmt::format("invalid URL escape \"{}\"", bad));
  std::string text(url);
  // Values are sent as they stand: dot segments are not resolved, and a blank goes out as %20
  // rather than failing the request (control characters still fail).
  if (CURLUcode rc = curl.urlSet(parsed.handle.get(), CURLUPART_URL, text.c_str(),
                                 CURLU_ALLOW_SPACE | CURLU_URLENCODE | CURLU_PATH_AS_IS);
      rc != CURLUE_OK) {
    return makeError(fmt::format("invalid URL: {}", curl.urlStrerror(rc)));
  }
  char* scheme = nullptr;
  if (curl.urlGet(parsed.handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
    return makeError("invalid URL: no scheme");
  std::string schemeText = scheme;
  curl.free(scheme);
  if (schemeText != "http" && schemeText != "https") {
    return makeError(fmt::format("unsupported protocol scheme \"{}\"", schemeText));
  }
  parsed.https = schemeText == "https";
  return parsed;
}

// The reason `call` gives for not sending a request now, or "".
std::string_view refusalReason(const calls::Call& call) {
  if (call.stopped())
    return call.stopReason() == calls::StopReason::Deadline ? kCallDeadlineReason : kCancelledReason;
  if (calls::Clock::now() >= call.deadline) return kCallDeadlineReason;
  return {};
}

// The request's whole time limit: `requestLimit`, or what is left of the call, whichever is shorter.
// Rounded up, so that libcurl's timer fires at the deadline, not before it (by its own clock,
// which may be a few microseconds ahead of ours: kDeadlineSlack).
long totalTimeoutMs(const calls::Call& call, std::chrono::milliseconds requestLimit) {
  const long limitMs = std::max<long>(1, static_cast<long>(requestLimit.count()));
  if (call.deadline == calls::Clock::time_point::max()) return limitMs;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(call.deadline - calls::Clock::now()).count();
  return static_cast<long>(std::clamp<decltype(left)>(left, 1, limitMs));
}

// The options of one request, beside those its handle shares with every transfer of its loop.
Status setRequestOptions(Transfer& transfer, const ParsedUrl& url, std::string_view method,
                         const calls::Call& call, const ClientOptions& client, const ProxySettings& proxy) {
  // The shared options were checked when the handle was made; these are checked the same way.
  CheckedOptions options(*transfer.curl, transfer.handle);
  options.set(CURLOPT_CURLU, url.handle.get());
  // libcurl copies string options: the temporary may go.
  options.set(CURLOPT_CUSTOMREQUEST, method == "GET" ? nullptr : std::string(method).c_str());
  // A request that starts on https stays on it: no hop to plain http (nor through a proxy in clear).
  options.set(CURLOPT_REDIR_PROTOCOLS_STR, url.https ? "https" : "http,https");
  // At least 1 ms: libcurl reads 0 as "no limit".
  options.set(CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, static_cast<long>(client.connectLimit.count())));
  options.set(CURLOPT_TIMEOUT_MS, totalTimeoutMs(call, client.requestLimit));
  if (!client.caFile.empty()) options.set(CURLOPT_CAINFO, client.caFile.c_str());
  // Always set: an unset proxy option would make libcurl consult the environment on every request.
  options.set(CURLOPT_PROXY, url.https ? proxy.httpsProxy.c_str() : "");
  options.set(CURLOPT_NOPROXY, proxy.noProxy.c_str());
  options.set(CURLOPT_ERRORBUFFER, transfer.errorBuffer.data());
  options.set(CURLOPT_HEADERDATA, &transfer);
  options.set(CURLOPT_WRITEDATA, &transfer);
  return options.outcome();
}

// The transfer loop of the io_context whose executor runs the sending coroutine, made at its first
// transfer.
Result<TransferLoop*> transferLoopOf(const boost::asio::any_io_executor& executor) {
  const auto* loopExecutor = executor.target<boost::asio::io_context::executor_type>();
  if (loopExecutor == nullptr)
    return makeError("registry requests must be sent from an io_context's executor");
  TransferLoop& loop = boost::asio::use_service<TransferLoop>(loopExecutor->context());
  if (!loop.ready()) return loop.ready().error();
  return &loop;
}

// Why a finished transfer failed, or "" when it brought an answer.
std::string transferFailure(const CurlLibrary& curl, const Transfer& transfer, const calls::Call& call,
                            bool https) {
  const CURLcode rc = transfer.result;
  // A failed answer's long body is refused on purpose; the answer itself stands.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && transfer.bodyRefused)) return {};
  switch (transfer.stopped) {
    case Stop::TooLarge:
      return std::string(kTooLargeReason);
    case Stop::Deadline:
      return std::string(kCallDeadlineReason);
    case Stop::Cancelled:
      return std::string(kCancelledReason);
    case Stop::None:
      break;
  }
  // The time limit was cut to the call's deadline, and that is what ran out. libcurl's clock
  // may call it a few microseconds before ours does.
  if (rc == CURLE_OPERATION_TIMEDOUT && calls::Clock::now() + kDeadlineSlack >= call.deadline)
    return std::string(kCallDeadlineReason);
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && https && !transfer.location.empty()) {
    return fmt::format("redirect to \"{}\" refused: a request made over https follows https redirects only",
                       redactedUrl(transfer.location));
  }
  if (rc == CURLE_TOO_MANY_REDIRECTS)
    return fmt::format("stopped after {} redirects", limits::kMaxRegistryRedirects);
  std::string_view reason = trim(transfer.errorBuffer.data());
  return std::string(reason.empty() ? curl.easyStrerror(rc) : reason);
}

Response answerOf(const CurlLibrary& curl, Transfer& transfer) {
  long code = 0;
  curl.easyGetinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &code);
  Response response;
  response.statusCode = static_cast<int>(code);
  response.status = transfer.statusCode == response.statusCode ? std::move(transfer.status)
                                                               : statusText(response.statusCode, {});
  if (response.statusCode == 200) response.body = std::move(transfer.body);
  response.cacheControl = std::move(transfer.cacheControl);
  return response;
}

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Async<Result<Response>> Client::send(const calls::Call& call, std::string_view method, std::string url) {
  auto failure = [&](std::string_view reason) {
    return makeError(fmt::format("{} \"{}\": {}", methodLabel(method), redactedUrl(url), reason));
  };
  if (std::string_view reason = refusalReason(call); !reason.empty()) co_return failure(reason);

  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  Result<TransferLoop*> found = transferLoopOf(executor);
  if (!found) co_return failure(found.error().text);
  TransferLoop& loop = **found;
  const CurlLibrary& curl = loop.curl();

  Result<ParsedUrl> parsed = parseUrl(curl, url);
  if (!parsed) co_return failure(parsed.error().text);

  Result<CURL*> taken = loop.take();
  if (!taken) co_return failure(taken.error().text);
  auto transfer = std::make_shared<Transfer>(curl, *taken, executor);
  // A handle given a CA file of its own is not kept: the kept ones trust the system's store.
  struct GiveBack {
    TransferLoop& loop;
    CURL* handle;
    bool reusable;
    ~GiveBack() { loop.give(handle, reusable); }
  } giveBack{loop, transfer->handle, options_.caFile.empty()};

  std::call_once(proxyOnce_, [this] {
    proxy_ = {firstNonEmptyEnv("HTTPS_PROXY", "https_proxy"), firstNonEmptyEnv("NO_PROXY", "no_proxy")};
  });
  if (Status set = setRequestOptions(*transfer, *parsed, method, call, options_, proxy_); !set)
    co_return failure(set.error().text);

  // A stop may come from any thread: it only hands the abort to this loop, where it finds the
  // transfer finished, or gone with its coroutine, or still running.
  std::stop_callback abortOnStop(
      call.stopToken(), [&loop, executor, weak = std::weak_ptr<Transfer>(transfer), why = &call] {
        Stop reason = why->stopReason() == calls::StopReason::Deadline ? Stop::Deadline : Stop::Cancelled;
        boost::asio::post(executor, [&loop, weak, reason] {
          if (std::shared_ptr<Transfer> running = weak.lock()) loop.abort(*running, reason);
        });
      });
  const std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  // Awaited in a statement of its own: g++ 12 miscompiles a co_await inside a condition.
  Status started = co_await loop.perform(transfer);
  if (!started) co_return failure(started.error().text);
  if (std::string reason = transferFailure(curl, *transfer, call, parsed->https); !reason.empty()) {
    if (options_.countedAsRegistry) {
      metrics::countRegistryFailure(transfer->stopped == Stop::Cancelled,
                                    std::chrono::steady_clock::now() - began);
    }
    co_return failure(reason);
  }
  Response answer = answerOf(curl, *transfer);
  if (options_.countedAsRegistry) {
    metrics::countRegistryAnswer(answer.statusCode, std::chrono::steady_clock::now() - began);
  }
  co_return answer;
}

}  // namespace http
