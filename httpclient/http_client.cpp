#include "httpclient/http_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "common/call_limits.h"
#include "common/limits.h"
#include "httpclient/curl_library.h"
#include "httpclient/redacted_url.h"
#include "httpclient/status_text.h"
#include "httpclient/transfer.h"

namespace http {
namespace {

constexpr long kMaxRedirects = 10;
// How early libcurl's timer may fire, by our clock, and still count as the call's deadline.
constexpr auto kDeadlineSlack = std::chrono::milliseconds(20);
struct ProxySettings {
  std::string httpsProxy;
  std::string noProxy;
};

std::string firstNonEmptyEnv(const char* name, const char* fallback) {
  for (const char* n : {name, fallback}) {
    const char* value = std::getenv(n);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

ProxySettings readProxyEnvironment() {
  return {firstNonEmptyEnv("HTTPS_PROXY", "https_proxy"), firstNonEmptyEnv("NO_PROXY", "no_proxy")};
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

// The reason a call's limits give for not sending a request now, or "".
std::string_view callLimitReason(const calls::CallLimits& limits) {
  if (limits.cancel.stop_requested()) return kCancelledReason;
  if (calls::Clock::now() >= limits.deadline) return kCallDeadlineReason;
  return {};
}

// The request's whole time limit: `requestLimit`, or what is left of the call, whichever is shorter.
// Rounded up, so that libcurl's timer fires at the deadline, not before it (by its own clock,
// which may be a few microseconds ahead of ours: kDeadlineSlack).
long totalTimeoutMs(const calls::CallLimits& limits, std::chrono::milliseconds requestLimit) {
  const long limitMs = std::max<long>(1, static_cast<long>(requestLimit.count()));
  if (limits.deadline == calls::Clock::time_point::max()) return limitMs;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(limits.deadline - calls::Clock::now()).count();
  return static_cast<long>(std::clamp<decltype(left)>(left, 1, limitMs));
}

// Sets a handle's options one after another and keeps the first refusal: a libcurl too old for an
// option (the redirect protocol list, say) must fail the request rather than send it without it.
class CheckedOptions {
 public:
  CheckedOptions(const CurlLibrary& curl, CURL* handle) : curl_(curl), handle_(handle) {}

  template <class Value>
  void set(CURLoption option, Value value) {
    if (refusal_ != CURLE_OK) return;
    refusal_ = curl_.easySetopt(handle_, option, value);
    refused_ = static_cast<int>(option);
  }

  Status outcome() const {
    if (refusal_ == CURLE_OK) return {};
    return makeError(fmt::format("libcurl refused option {}: {}", refused_, curl_.easyStrerror(refusal_)));
  }

 private:
  const CurlLibrary& curl_;
  CURL* handle_;
  CURLcode refusal_ = CURLE_OK;
  int refused_ = 0;
};

}  // namespace

struct Client::State {
  ClientOptions options;

  // Set up at the first request (libcurl itself may have been loaded before, see curl_library.h).
  std::once_flag readyOnce;
  Status ready;
  const CurlLibrary* curl = nullptr;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  std::mutex poolMutex;
  std::vector<CURL*> idle;                           // each easy handle keeps its own live connections
  size_t maxIdle = limits::kMaxIdleRegistryHandles;  // guarded by poolMutex

  std::once_flag proxyOnce;
  ProxySettings proxy;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<State*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<State*>(user)->locks[data].unlock();
  }

  Result<CURL*> take() {
    {
      std::lock_guard guard(poolMutex);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    CURL* handle = curl->easyInit();
    if (handle == nullptr) return makeError("cannot create a transfer handle");
    if (Status configured = configure(handle); !configured) {
      curl->easyCleanup(handle);
      return std::move(configured).error();
    }
    return handle;
  }

  // The options every request of this client shares, set once per handle: libcurl keeps them
  // from one transfer to the next.
  Status configure(CURL* handle) {
    CheckedOptions checked(*curl, handle);
    checked.set(CURLOPT_SHARE, share);
    checked.set(CURLOPT_PATH_AS_IS, 1L);  // as parsed before the request
    checked.set(CURLOPT_PROTOCOLS_STR, "http,https");
    checked.set(CURLOPT_FOLLOWLOCATION, 1L);
    checked.set(CURLOPT_MAXREDIRS, kMaxRedirects);
    checked.set(CURLOPT_ACCEPT_ENCODING, "");
    // At least 1 ms: libcurl reads 0 as "no limit".
    checked.set(CURLOPT_CONNECTTIMEOUT_MS,
                std::max<long>(1, static_cast<long>(options.connectLimit.count())));
    checked.set(CURLOPT_NOSIGNAL, 1L);
    checked.set(CURLOPT_HEADERFUNCTION, &onHeader);
    checked.set(CURLOPT_WRITEFUNCTION, &onBody);
    checked.set(CURLOPT_XFERINFOFUNCTION, &onProgress);
    if (!options.caFile.empty()) checked.set(CURLOPT_CAINFO, options.caFile.c_str());
    return checked.outcome();
  }

  void give(CURL* handle) {
    // Keeps the handle's options and connections; forgets what pointed into the finished request.
    for (CURLoption option :
         {CURLOPT_CURLU, CURLOPT_ERRORBUFFER, CURLOPT_HEADERDATA, CURLOPT_WRITEDATA, CURLOPT_XFERINFODATA}) {
      (void)curl->easySetopt(handle, option, nullptr);
    }
    std::lock_guard guard(poolMutex);
    if (idle.size() < maxIdle) {
      idle.push_back(handle);
      return;
    }
    curl->easyCleanup(handle);
  }

  Status prepare() {
    Result<const CurlLibrary*> loaded = loadCurlLibrary();
    if (!loaded) return std::move(loaded).error();
    curl = *loaded;
    share = curl->shareInit();
    // Connections stay per handle: libcurl does not support sharing them between threads. A
    // share that does not take every option is not used: unlocked sharing would race.
    if (share != nullptr &&
        (curl->shareSetopt(share, CURLSHOPT_LOCKFUNC, &State::lock) != CURLSHE_OK ||
         curl->shareSetopt(share, CURLSHOPT_UNLOCKFUNC, &State::unlock) != CURLSHE_OK ||
         curl->shareSetopt(share, CURLSHOPT_USERDATA, this) != CURLSHE_OK ||
         curl->shareSetopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
         curl->shareSetopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)) {
      curl->shareCleanup(share);
      share = nullptr;
    }
    return {};
  }
};

Client::Client(ClientOptions options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
}

void Client::setMaxIdleHandles(size_t count) {
  std::lock_guard guard(state_->poolMutex);
  state_->maxIdle = count;
}

Client::~Client() {
  if (state_->curl == nullptr) return;
  for (CURL* handle : state_->idle) state_->curl->easyCleanup(handle);
  if (state_->share != nullptr) state_->curl->shareCleanup(state_->share);
}

Result<Response> Client::send(std::string_view method, std::string_view url) {
  auto failure = [&](std::string_view reason) {
    return makeError(fmt::format("{} \"{}\": {}", methodLabel(method), redactedUrl(url), reason));
  };

  // Copied: the transfer's callbacks read it, and the call's own limits may be a temporary scope.
  const calls::CallLimits limits = calls::currentCall();
  if (std::string_view reason = callLimitReason(limits); !reason.empty()) return failure(reason);

  std::call_once(state_->readyOnce, [this] { state_->ready = state_->prepare(); });
  if (!state_->ready) return failure(state_->ready.error().text);
  const CurlLibrary& curl = *state_->curl;

  Result<ParsedUrl> parsed = parseUrl(curl, url);
  if (!parsed.ok()) return failure(parsed.error().text);
  std::call_once(state_->proxyOnce, [this] { state_->proxy = readProxyEnvironment(); });

  Result<CURL*> taken = state_->take();
  if (!taken) return failure(taken.error().text);
  CURL* handle = *taken;
  struct GiveBack {
    State& state;
    CURL* handle;
    ~GiveBack() { state.give(handle); }
  } giveBack{*state_, handle};

  Transfer transfer;
  transfer.curl = &curl;
  transfer.handle = handle;
  transfer.limits = limits;
  const bool watched = limits.cancel.stop_possible() || limits.deadline != calls::Clock::time_point::max();
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
  std::string customMethod;
  if (method != "GET") customMethod = method;
  // Always set: an unset proxy option would make libcurl consult the environment on every request.
  std::string proxy = parsed->https ? state_->proxy.httpsProxy : std::string();

  // The handle's own options were checked when it was made; these are checked the same way.
  CheckedOptions options(curl, handle);
  options.set(CURLOPT_CURLU, parsed->handle.get());
  options.set(CURLOPT_CUSTOMREQUEST, customMethod.empty() ? nullptr : customMethod.c_str());
  // A request that starts on https stays on it: no hop to plain http (nor through a proxy in clear).
  options.set(CURLOPT_REDIR_PROTOCOLS_STR, parsed->https ? "https" : "http,https");
  options.set(CURLOPT_TIMEOUT_MS, totalTimeoutMs(limits, state_->options.requestLimit));
  options.set(CURLOPT_PROXY, proxy.c_str());
  options.set(CURLOPT_NOPROXY, state_->proxy.noProxy.c_str());
  options.set(CURLOPT_ERRORBUFFER, errorBuffer.data());
  options.set(CURLOPT_HEADERDATA, &transfer);
  options.set(CURLOPT_WRITEDATA, &transfer);
  options.set(CURLOPT_XFERINFODATA, &transfer);
  // Progress reports only when the call can be cancelled or has a deadline to watch.
  options.set(CURLOPT_NOPROGRESS, watched ? 0L : 1L);
  if (Status set = options.outcome(); !set) return failure(set.error().text);

  CURLcode rc = curl.easyPerform(handle);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && transfer.bodyRefused)) {
    switch (transfer.stopped) {
      case Stop::TooLarge:
        return failure(kTooLargeReason);
      case Stop::Deadline:
        return failure(kCallDeadlineReason);
      case Stop::Cancelled:
        return failure(kCancelledReason);
      case Stop::None:
        break;
    }
    // The time limit was cut to the call's deadline, and that is what ran out. libcurl's clock
    // may call it a few microseconds before ours does.
    if (rc == CURLE_OPERATION_TIMEDOUT && calls::Clock::now() + kDeadlineSlack >= limits.deadline)
      return failure(kCallDeadlineReason);
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && parsed->https && !transfer.location.empty()) {
      return failure(
          fmt::format("redirect to \"{}\" refused: a request made over https follows https redirects only",
                      redactedUrl(transfer.location)));
    }
    if (rc == CURLE_TOO_MANY_REDIRECTS)
      return failure(fmt::format("stopped after {} redirects", kMaxRedirects));
    std::string_view reason = trim(errorBuffer.data());
    return failure(reason.empty() ? curl.easyStrerror(rc) : reason);
  }

  long code = 0;
  curl.easyGetinfo(handle, CURLINFO_RESPONSE_CODE, &code);
  Response response;
  response.statusCode = static_cast<int>(code);
  response.status = transfer.statusCode == response.statusCode ? std::move(transfer.status)
                                                               : statusText(response.statusCode, {});
  if (response.statusCode == 200) response.body = std::move(transfer.body);
  return response;
}

}  // namespace http
