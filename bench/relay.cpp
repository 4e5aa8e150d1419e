// The floor a tool call stands on: reads a request line, makes the registry GETs the call would
// make (same libcurl, one kept connection, body read whole), and writes a fixed reply carrying the
// request's id. Any MCP server pays at least this much; the session driver subtracts it.
//
//   relay URL [URL ...]    every input line GETs each URL in turn
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

size_t keepBody(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// The digits after "id": (the driver's ids are numbers).
std::string_view requestId(std::string_view line) {
  size_t at = line.find("\"id\":");
  if (at == std::string_view::npos) return "null";
  size_t start = at + 5, end = start;
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
  return end > start ? line.substr(start, end - start) : std::string_view("null");
}

bool writeAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: relay URL [URL ...]\n", stderr);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* handle = curl_easy_init();
  std::string body;
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, keepBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  std::vector<std::string> urls(argv + 1, argv + argc);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find("\"id\":") == std::string::npos) continue;  // a notification
    for (const std::string& url : urls) {
      body.clear();
      curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
      if (CURLcode code = curl_easy_perform(handle); code != CURLE_OK) {
        std::fprintf(stderr, "relay: %s: %s\n", url.c_str(), curl_easy_strerror(code));
        return 1;
      }
    }
    std::string reply = "{\"jsonrpc\":\"2.0\",\"id\":";
    reply.append(requestId(line)).append(",\"result\":{}}\n");
    if (!writeAll(reply)) return 1;
  }
  curl_easy_cleanup(handle);
  return 0;
}
