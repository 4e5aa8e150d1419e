// The fake registry's routes: which answer each exact request target gets.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gzip_bomb.h"

namespace fakeregistry {

struct Route {
  std::string target;  // path and query string exactly as the client sends them
  int status = 200;
  std::optional<std::string> reason;  // a reason phrase of our own; "" sends none
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
  std::string location;      // redirect target, relative or absolute
  std::string cacheControl;  // the Cache-Control header, none when empty
  int delayMs = 0;
  bool hang = false;
  bool truncate = false;
  bool reset = false;
  bool gzip = false;
  bool prefix = false;  // matches every target that begins with `target`
  // Bodies made while they are sent, never held whole:
  std::optional<size_t> streamBytes;         // the generate= document of this many bytes
  bool endless = false;                      // a chunked body that never ends
  std::shared_ptr<const GzipBomb> gzipBomb;  // gzip of this many zero bytes
  bool peerPort = false;                     // the body is the client's port number
};

using Routes = std::map<std::string, Route, std::less<>>;

// Parses a routes file (format in README.md); `file=` paths are read relative to `fixturesDir`.
// On failure returns nullopt and sets `error`.
std::optional<Routes> parseRoutes(std::string_view text, const std::string& fixturesDir, std::string& error);

// The route for `target`: the one listed with exactly that target, else the `prefix` route with
// the longest target that begins it; null when none.
const Route* findRoute(const Routes& routes, std::string_view target);

// A JSON document of exactly `size` bytes (when size allows), shaped like a document answer.
std::string generatedBody(size_t size);

// Bytes [offset, offset + count) of generatedBody(size), appended to `out` without making the
// whole body (count is cut at the end).
void appendGeneratedBytes(size_t size, size_t offset, size_t count, std::string& out);

// The endless body's bytes [offset, offset + count): a document answer's opening, then letters.
void appendEndlessBytes(size_t offset, size_t count, std::string& out);

// The broken JSON served for `malformed`.
inline constexpr std::string_view kMalformedBody = R"({"data": [{"id": "1", "attributes": )";

}  // namespace fakeregistry
