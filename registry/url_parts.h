// Registry paths with every inserted value kept in its place: the one spot where values taken
// from tool arguments, resource URIs and registry answers are escaped for a registry URL.
//
//   RegistryPath("providers/", Segment{namespace_}, "/", Segment{name}, "?include=provider-versions")
//
// Fixed text (the string literals) goes out as written. A value made only of ASCII letters,
// digits and - . _ ~ goes out unchanged; any other byte of it is percent-encoded as its kind
// requires, so that it can neither end its segment or query value (/ ? # & =), start an escape of
// its own (%), nor be cut short (NUL, which is refused).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace registry {

// Escapes `text` as one URL path segment: ASCII letters, digits and - . _ ~ $ & + : = @ stay,
// every other byte (/ ? # % included) becomes %XX (upper-case hex).
std::string escapePathSegment(std::string_view text);

// Escapes `text` as one query value: as escapePathSegment, but & + = are escaped too, so the
// value can neither end itself nor add a parameter. ASCII letters, digits and - . _ ~ $ : @ stay.
std::string escapeQueryValue(std::string_view text);

// Decodes the %XX escapes of a piece of a URI (a resource URI's namespace, name or version);
// anything else, a "%" not followed by two hexadecimal digits included, stays as it is.
std::string decodePercentEscapes(std::string_view text);

// A value that is one whole path segment (a name, a namespace, a version, a document ID):
// escaped with escapePathSegment. "." and ".." are refused, since a front end that resolves dot
// segments would take the path elsewhere.
struct Segment {
  std::string_view value;
};

// A value that is one query value (a search query, an ID in a filter): escaped with
// escapeQueryValue.
struct QueryValue {
  std::string_view value;
};

// A module ID, namespace/name/provider/version: the slashes between its (at most) four parts
// stay, each part is one Segment (so a fifth "/" and what follows stay inside the version).
struct ModuleIDPath {
  std::string_view value;
};

// The text that every refused value fails with.
inline constexpr std::string_view kDotSegmentRefused = "a dot segment is refused";
inline constexpr std::string_view kNulRefused = "invalid registry path value: a NUL byte is refused";

// The path after the API version, built from fixed text, values and decimal numbers in order;
// or, when a value is refused (NUL anywhere; "." or ".." as a segment), the error
// `invalid registry path value "..": a dot segment is refused` or kNulRefused.
class RegistryPath {
 public:
  template <class... Parts>
  explicit RegistryPath(const Parts&... parts) {
    (add(parts), ...);
  }

  bool ok() const { return !error_; }
  const std::string& text() const { return text_; }
  const Error& error() const { return *error_; }

 private:
  void add(std::string_view fixed);
  void add(Segment value);
  void add(QueryValue value);
  void add(ModuleIDPath value);
  void add(int64_t number);
  void add(int number) { add(static_cast<int64_t>(number)); }

  std::string text_;
  std::optional<Error> error_;
};

}  // namespace registry
