/*
 * Turns the routes text into a table of Route entries, looks targets up in it, and makes the
 * filler bodies that routes can ask for. parseRoutes splits the text into lines, parseLine splits
 * a line into its target and options, and applyOption stores each option; a problem travels back
 * up as a text, where empty means fine. Body bytes are a pure function of size and offset, so a
 * body sent in pieces matches one built whole.
 */
#include "routes.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fakeregistry {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The whole text must be the number: an empty text, "12a" or a value too big for Number is
// refused. A minus sign is accepted just for signed types, so such callers check the range
// themselves.
template <class Number>
bool parseNumber(std::string_view text, Number& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  out = content.str();
  return true;
}

// Applies one option to `route`; returns a problem text, empty when fine.
std::string applyOption(Route& route, std::string_view name, std::optional<std::string_view> value,
                        const std::string& fixturesDir, bool& statusGiven) {
  // Both helpers return a problem text or an empty string, so their result can be returned
  // directly.
  auto needsValue = [&] { return value ? std::string() : std::string(name) + " needs a value"; };
  auto takesNone = [&] { return value ? std::string(name) + " takes no value" : std::string(); };
  if (name == "status") {
    if (!value) return needsValue();
    if (!parseNumber(*value, route.status) || route.status < 100 || route.status > 999) return "bad status";
    statusGiven = true;
    return {};
  }
  if (name == "reason") {
    if (!value) return needsValue();
    route.reason = std::string(*value);
    return {};
  }
  if (name == "no-reason") {
    // An empty string is not the same as no reason: the optional now has a value, which sends the
    // route down the hand-written path in answer.
    route.reason = std::string();
    return takesNone();
  }
  if (name == "type") {
    if (!value) return needsValue();
    route.contentType = std::string(*value);
    return {};
  }
  if (name == "cache-control") {
    if (!value) return needsValue();
    route.cacheControl = std::string(*value);
    return {};
  }
  if (name == "file") {
    if (!value) return needsValue();
    std::string path = fixturesDir.empty() ? std::string(*value) : fixturesDir + "/" + std::string(*value);
    // file, generate, body and malformed all write route.body, so the last one on the line wins.
    return readFile(path, route.body) ? std::string() : "cannot read " + path;
  }
  if (name == "generate") {
    size_t size = 0;
    if (!value || !parseNumber(*value, size)) return "generate needs a byte count";
    route.body = generatedBody(size);
    return {};
  }
  if (name == "stream") {
    size_t size = 0;
    if (!value || !parseNumber(*value, size)) return "stream needs a byte count";
    // Just the size is kept; the bytes are made while sending and equal those of generate with the
    // same number.
    route.streamBytes = size;
    return {};
  }
  if (name == "gzip-bomb") {
    uint64_t size = 0;
    if (!value || !parseNumber(*value, size) || size == 0) return "gzip-bomb needs a byte count";
    try {
      // Built while parsing, so a failure is reported with its line number, and the const object
      // can be shared by concurrent requests.
      route.gzipBomb = std::make_shared<const GzipBomb>(size);
    } catch (const std::exception& e) {
      return std::string("gzip-bomb: ") + e.what();
    }
    return {};
  }
  if (name == "delay") {
    if (!value || !parseNumber(*value, route.delayMs) || route.delayMs < 0) return "delay needs milliseconds";
    return {};
  }
  if (name == "redirect") {
    if (!value) return needsValue();
    route.location = std::string(*value);
    return {};
  }
  if (name == "redirect-loop") {
    // Relies on parseLine having set the target before it applies any option.
    route.location = route.target;
    return takesNone();
  }
  if (name == "malformed") {
    route.body = std::string(kMalformedBody);
    return takesNone();
  }
  bool* flag = name == "hang"        ? &route.hang
               : name == "truncate"  ? &route.truncate
               : name == "reset"     ? &route.reset
               : name == "gzip"      ? &route.gzip
               : name == "prefix"    ? &route.prefix
               : name == "endless"   ? &route.endless
               : name == "peer-port" ? &route.peerPort
                                     : nullptr;
  if (flag == nullptr) return "unknown option " + std::string(name);
  *flag = true;
  // With hang=1 the flag is already set, but the returned problem makes parseRoutes reject the
  // whole text, so the half-filled route is not used.
  return takesNone();
}

// Parses one non-empty, non-comment line.
std::string parseLine(std::string_view line, const std::string& fixturesDir, Route& route) {
  size_t pos = 0;
  auto skipBlanks = [&] {
    while (pos < line.size() && isBlank(line[pos])) ++pos;
  };
  auto word = [&] {
    size_t start = pos;
    while (pos < line.size() && !isBlank(line[pos]) && line[pos] != '=') ++pos;
    return line.substr(start, pos - start);
  };
  skipBlanks();
  // The target runs to the first blank and may contain '=', so "/docs?page=2 status=200" has the
  // target "/docs?page=2".
  size_t start = pos;
  while (pos < line.size() && !isBlank(line[pos])) ++pos;
  route.target = std::string(line.substr(start, pos - start));
  if (route.target.empty() || route.target[0] != '/') return "the target must start with /";

  bool statusGiven = false;
  for (skipBlanks(); pos < line.size(); skipBlanks()) {
    std::string_view name = word();
    std::optional<std::string_view> value;
    if (pos < line.size() && line[pos] == '=') {
      ++pos;
      if (name == "body") {
        // body takes the rest of the line as it is, blanks and quotes included, so no option can
        // follow it.
        route.body = std::string(line.substr(pos));
        break;
      }
      if (pos < line.size() && line[pos] == '"') {
        // Quotes let a value hold blanks, as in reason="Too Busy". There is no escape: the next
        // quote ends the value.
        size_t close = line.find('"', pos + 1);
        if (close == std::string_view::npos) return "unclosed quote";
        value = line.substr(pos + 1, close - pos - 1);
        pos = close + 1;
      } else {
        size_t valueStart = pos;
        while (pos < line.size() && !isBlank(line[pos])) ++pos;
        value = line.substr(valueStart, pos - valueStart);
      }
    }
    if (std::string problem = applyOption(route, name, value, fixturesDir, statusGiven); !problem.empty()) {
      return problem;
    }
  }
  // Decided after the whole line is read, so an explicit status wins whether it stands before or
  // after the redirect.
  if (!route.location.empty() && !statusGiven) route.status = 302;
  int streamed = (route.streamBytes ? 1 : 0) + (route.endless ? 1 : 0) + (route.gzipBomb ? 1 : 0) +
                 (route.peerPort ? 1 : 0);
  if (streamed > 1) return "stream, endless, gzip-bomb and peer-port exclude each other";
  // route.reason is tested for having a value, so no-reason, which stores an empty string, is
  // refused too.
  if (streamed == 1 && (route.truncate || route.gzip || route.reason || route.hang || route.reset))
    return "a made body takes none of truncate, gzip, reason, no-reason, hang, reset";
  return {};
}

}  // namespace

std::optional<Routes> parseRoutes(std::string_view text, const std::string& fixturesDir, std::string& error) {
  Routes routes;
  int lineNumber = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line feed takes all that is left, and the text becomes empty, which
    // ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t first = line.find_first_not_of(" \t");
    // A '#' starts a comment just as the first non-blank character; further on it belongs to the
    // target or an option.
    if (first == std::string_view::npos || line[first] == '#') continue;

    Route route;
    std::string problem = parseLine(line, fixturesDir, route);
    if (problem.empty() && routes.count(route.target) != 0) problem = "duplicate target " + route.target;
    if (!problem.empty()) {
      error = "routes line " + std::to_string(lineNumber) + ": " + problem;
      return std::nullopt;
    }
    // The key is copied out first, because route, which holds the same target, is moved into the
    // table in the same call.
    std::string target = route.target;
    routes.emplace(std::move(target), std::move(route));
  }
  return routes;
}

// An exact target wins over any prefix, and among prefixes the longest wins: with "/v1/" and
// "/v1/a/" both marked prefix, "/v1/a/b" gets the second. The pointer refers into the table and is
// valid while its entry stays there.
const Route* findRoute(const Routes& routes, std::string_view target) {
  if (auto exact = routes.find(target); exact != routes.end()) return &exact->second;
  const Route* best = nullptr;
  for (const auto& [listed, route] : routes) {
    if (route.prefix && target.starts_with(listed) &&
        (best == nullptr || listed.size() > best->target.size()))
      best = &route;
  }
  return best;
}

namespace {

constexpr std::string_view kDocumentHead =
    R"({"data":{"type":"provider-docs","id":"generated","attributes":{"content":")";
constexpr std::string_view kDocumentTail = R"("}}})";

// Filler letters a to z, over and over, from letter number `first`; appended in long runs, so that
// even a sanitizer build makes gigabytes quickly.
void appendLetters(size_t first, size_t count, std::string& out) {
  // The 26 extra letters mean that a run from any start below 26 is still at least 64 KiB long.
  static const std::string pattern = [] {
    std::string letters;
    for (size_t i = 0; i < (64 << 10) + 26; ++i) letters.push_back(static_cast<char>('a' + i % 26));
    return letters;
  }();
  size_t start = first % 26;
  while (count > 0) {
    size_t n = std::min(count, pattern.size() - start);
    out.append(pattern, start, n);
    count -= n;
    // Keeps the alphabet in step across runs: a first run from 0 copies 65562 letters, and 65562 %
    // 26 is 16, so the next begins with 'q'.
    start = (start + n) % 26;
  }
}

// Bytes [offset, offset + count) of `piece`, which starts at `start` in its body.
void appendSlice(std::string_view piece, size_t start, size_t& offset, size_t& count, std::string& out) {
  // offset and count are moved on past what was copied, so successive calls for neighbouring
  // pieces carry on where the last one stopped.
  if (count == 0 || offset < start || offset >= start + piece.size()) return;
  size_t n = std::min(count, start + piece.size() - offset);
  out.append(piece.substr(offset - start, n));
  offset += n;
  count -= n;
}

}  // namespace

void appendGeneratedBytes(size_t size, size_t offset, size_t count, std::string& out) {
  if (offset >= size) return;
  count = std::min(count, size - offset);
  // A size below 78 cannot hold the 74 bytes of head and 4 of tail, so the body is plain filler of
  // the right length and not JSON.
  if (size < kDocumentHead.size() + kDocumentTail.size()) {
    out.append(count, 'x');
    return;
  }
  // For size 100 there are 22 letters: the head fills bytes 0 to 73, the letters 74 to 95 and the
  // tail 96 to 99. Asking for 10 bytes at offset 90 gives six letters from 'q' on, then the whole
  // tail.
  size_t letters = size - kDocumentHead.size() - kDocumentTail.size();
  appendSlice(kDocumentHead, 0, offset, count, out);
  if (count > 0 && offset < kDocumentHead.size() + letters) {
    size_t n = std::min(count, kDocumentHead.size() + letters - offset);
    appendLetters(offset - kDocumentHead.size(), n, out);
    offset += n;
    count -= n;
  }
  appendSlice(kDocumentTail, kDocumentHead.size() + letters, offset, count, out);
}

void appendEndlessBytes(size_t offset, size_t count, std::string& out) {
  appendSlice(kDocumentHead, 0, offset, count, out);
  // If count ran out within the head, the subtraction wraps around, but with count 0 appendLetters
  // adds nothing.
  appendLetters(offset - kDocumentHead.size(), count, out);
}

std::string generatedBody(size_t size) {
  std::string body;
  body.reserve(size);
  appendGeneratedBytes(size, 0, size, body);
  return body;
}

}  // namespace fakeregistry
