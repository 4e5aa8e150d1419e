#include "httpclient/http_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "common/call_limits.h"
#include "common/limits.h"
#include "httpclient/curl_library.h"

namespace http {
namespace {

constexpr long kMaxRedirects = 10;
// How early libcurl's timer may fire, by our clock, and still count as the call's deadline.
constexpr auto kDeadlineSlack = std::chrono::milliseconds(20);
// A Content-Length is only a hint (and, for a compressed answer, not the size that counts): never
// reserve more than the largest acceptable body up front on its say-so.
constexpr size_t kMaxBody = limits::kMaxRegistryAnswerBytes;
constexpr size_t kMaxSkippedBody = 64 << 10;
// Spare room after a body lets the JSON reader, which reads up to 64 bytes past the end, parse
// it where it lies instead of copying it.
constexpr size_t kBodySpareCapacity = 64;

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

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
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

std::string statusText(int code, std::string_view reason) {
  if (reason.empty()) reason = standardReasonPhrase(code);
  return reason.empty() ? fmt::format("{}", code) : fmt::format("{} {}", code, reason);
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

// Why a transfer was stopped from inside one of its callbacks.
enum class Stop { None, TooLarge, Deadline, Cancelled };

// What one transfer collects; the callbacks see it through their user pointer.
struct Transfer {
  const CurlLibrary* curl = nullptr;
  CURL* handle = nullptr;
  calls::CallLimits limits;  // the call this transfer works for
  int statusCode = 0;
  std::string status;
  std::string location;  // the last Location header seen, for the refused-redirect error
  std::string body;
  size_t skippedBytes = 0;
  bool bodyRefused = false;
  Stop stopped = Stop::None;
};

bool iequalsPrefix(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// Called once per header line of every response, including redirects and proxy CONNECT
// answers; the last status line seen belongs to the final response.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    size_t blank = line.find(' ');
    std::string_view rest =
        blank == std::string_view::npos ? std::string_view{} : trim(line.substr(blank + 1));
    std::string_view code = rest.substr(0, rest.find(' '));
    int value = 0;
    auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
    transfer->statusCode = ec == std::errc() && end == code.data() + code.size() ? value : 0;
    transfer->status = statusText(transfer->statusCode, trim(rest.substr(code.size())));
  } else if (iequalsPrefix(line, "location:")) {
    transfer->location = std::string(trim(line.substr(9)));
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (transfer->statusCode != 200) {
    // Nobody reads the body of a failed answer. A short one is skipped so that the connection
    // stays usable; a long one stops the transfer.
    transfer->skippedBytes += bytes;
    if (transfer->skippedBytes <= kMaxSkippedBody) return bytes;
    transfer->bodyRefused = true;
    return 0;
  }
  // The data arrive decompressed, so this counts what the answer expands to, not what it weighs
  // on the wire; the body never grows past the limit (a gzip bomb stops here after 64 MiB).
  if (bytes > kMaxBody - transfer->body.size()) {
    transfer->stopped = Stop::TooLarge;
    return 0;
  }
  std::string& body = transfer->body;
  if (body.empty()) {
    curl_off_t length = -1;
    if (transfer->curl->easyGetinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
            CURLE_OK &&
        length > 0) {
      body.reserve(std::min(static_cast<size_t>(length), kMaxBody) + kBodySpareCapacity);
    }
  }
  if (body.size() + bytes > body.capacity()) {
    // Doubling, but never past the limit (and its spare room), so an answer that ends just
    // under the limit does not leave a buffer of twice its size.
    size_t wanted = std::max(body.size() + bytes, std::min(body.capacity() * 2, kMaxBody));
    body.reserve(wanted + kBodySpareCapacity);
  }
  body.append(data, bytes);
  return bytes;
}

// Called by libcurl about once a second, and more often while data flow: stops the transfer
// when the call is cancelled or its deadline passes.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->limits.cancel.stop_requested()) {
    transfer->stopped = Stop::Cancelled;
    return 1;
  }
  if (calls::Clock::now() >= transfer->limits.deadline) {
    transfer->stopped = Stop::Deadline;
    return 1;
  }
  return 0;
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

}  // namespace

struct Client::State {
  ClientOptions options;

  // Set up at the first request, so that a server that never sends one never loads libcurl.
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

  CURL* take() {
    {
      std::lock_guard guard(poolMutex);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    return curl->easyInit();
  }

  void give(CURL* handle) {
    curl->easyReset(handle);  // keeps the handle's connections, drops pointers into the finished transfer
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
    if (share != nullptr) {
      curl->shareSetopt(share, CURLSHOPT_LOCKFUNC, &State::lock);
      curl->shareSetopt(share, CURLSHOPT_UNLOCKFUNC, &State::unlock);
      curl->shareSetopt(share, CURLSHOPT_USERDATA, this);
      // Connections stay per handle: libcurl does not support sharing them between threads.
      curl->shareSetopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl->shareSetopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    return {};
  }
};

Client::Client() : Client(ClientOptions()) {}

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
    return makeError(fmt::format("{} \"{}\": {}", methodLabel(method), url, reason));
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

  CURL* handle = state_->take();
  if (handle == nullptr) return failure("cannot create a transfer handle");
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

  curl.easySetopt(handle, CURLOPT_SHARE, state_->share);
  curl.easySetopt(handle, CURLOPT_CURLU, parsed->handle.get());
  curl.easySetopt(handle, CURLOPT_PATH_AS_IS, 1L);  // as parsed above
  if (!customMethod.empty()) curl.easySetopt(handle, CURLOPT_CUSTOMREQUEST, customMethod.c_str());
  curl.easySetopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request that starts on https stays on it: no hop to plain http (nor through a proxy in clear).
  curl.easySetopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, parsed->https ? "https" : "http,https");
  curl.easySetopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easySetopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl.easySetopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  // At least 1 ms: libcurl reads 0 as "no limit".
  curl.easySetopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                  std::max<long>(1, static_cast<long>(state_->options.connectLimit.count())));
  curl.easySetopt(handle, CURLOPT_TIMEOUT_MS, totalTimeoutMs(limits, state_->options.requestLimit));
  curl.easySetopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl.easySetopt(handle, CURLOPT_PROXY, proxy.c_str());
  curl.easySetopt(handle, CURLOPT_NOPROXY, state_->proxy.noProxy.c_str());
  curl.easySetopt(handle, CURLOPT_ERRORBUFFER, errorBuffer.data());
  curl.easySetopt(handle, CURLOPT_HEADERFUNCTION, &onHeader);
  curl.easySetopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl.easySetopt(handle, CURLOPT_WRITEFUNCTION, &onBody);
  curl.easySetopt(handle, CURLOPT_WRITEDATA, &transfer);
  if (!state_->options.caFile.empty())
    curl.easySetopt(handle, CURLOPT_CAINFO, state_->options.caFile.c_str());
  if (watched) {
    curl.easySetopt(handle, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl.easySetopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl.easySetopt(handle, CURLOPT_NOPROGRESS, 0L);
  }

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
                      transfer.location));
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

std::string_view standardReasonPhrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace http
