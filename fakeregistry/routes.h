// The fake registry's routes: which answer each exact request target gets.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace fakeregistry {

struct Route {
  std::string target;  // path and query string exactly as the client sends them
  int status = 200;
  std::optional<std::string> reason;  // a reason phrase of our own; "" sends none
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
  std::string location;  // redirect target, relative or absolute
  int delayMs = 0;
  bool hang = false;
  bool truncate = false;
  bool reset = false;
  bool gzip = false;
};

using Routes = std::map<std::string, Route, std::less<>>;

// Parses a routes file (format in README.md); `file=` paths are read relative to `fixturesDir`.
// On failure returns nullopt and sets `error`.
std::optional<Routes> parseRoutes(std::string_view text, const std::string& fixturesDir, std::string& error);

// A JSON document of exactly `size` bytes (when size allows), shaped like a document answer.
std::string generatedBody(size_t size);

// The broken JSON served for `malformed`.
inline constexpr std::string_view kMalformedBody = R"({"data": [{"id": "1", "attributes": )";

}  // namespace fakeregistry
