#include "httpclient/transfer.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/limits.h"
#include "httpclient/status_text.h"

namespace http {

namespace {

// A Content-Length is only a hint (and, for a compressed answer, not the size that counts): never
// reserve more than the largest acceptable body up front on its say-so.
constexpr size_t kMaxBody = limits::kMaxRegistryAnswerBytes;
constexpr size_t kMaxSkippedBody = 64 << 10;
// Spare room after a body lets the JSON reader, which reads up to 64 bytes past the end, parse
// it where it lies instead of copying it.
constexpr size_t kBodySpareCapacity = 64;

bool iequalsPrefix(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

}  // namespace

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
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
    transfer->cacheControl.clear();  // a redirect's own does not apply to the answer that follows
  } else if (iequalsPrefix(line, "cache-control:")) {
    if (!transfer->cacheControl.empty()) transfer->cacheControl.append(", ");
    transfer->cacheControl.append(trim(line.substr(14)));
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

}  // namespace http
