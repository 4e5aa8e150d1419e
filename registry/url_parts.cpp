/*
 * Builds registry paths piece by piece, escaping inserted values according to their kind. The
 * add() overloads share text_ and error_: the first refused value sets the error, and later pieces
 * then change nothing. decodePercentEscapes works the other way and stands apart from the builder.
 */
#include "registry/url_parts.h"

#include <fmt/format.h>

#include "common/percent_encoding.h"

namespace registry {
namespace {

bool holdsNul(std::string_view value) { return value.find('\0') != std::string_view::npos; }

}  // namespace

// A NUL is escaped too (%00): the builders refuse it before it gets here.
std::string escapePathSegment(std::string_view text) { return percent::escapeKeeping(text, "$&+:=@"); }

std::string escapeQueryValue(std::string_view text) { return percent::escapeKeeping(text, "$:@"); }

std::string decodePercentEscapes(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%2" is copied as it is. "%2F" gives 2 *
    // 16 + 15 = 47, a '/'. Output is not decoded again: "%252F" becomes "%2F".
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = percent::hexValue(text[i + 1]), low = percent::hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    decoded.push_back(text[i]);
  }
  return decoded;
}

void RegistryPath::add(std::string_view fixed) {
  if (!error_) text_.append(fixed);
}

void RegistryPath::add(Segment value) {
  if (error_) return;
  if (holdsNul(value.value)) {
    error_ = makeError(std::string(kNulRefused));
  } else if (value.value == "." || value.value == "..") {
    error_ =
        makeError(fmt::format("invalid registry path value \"{}\": {}", value.value, kDotSegmentRefused));
  } else {
    text_.append(escapePathSegment(value.value));
  }
}

void RegistryPath::add(QueryValue value) {
  if (error_) return;
  if (holdsNul(value.value)) {
    error_ = makeError(std::string(kNulRefused));
  } else {
    text_.append(escapeQueryValue(value.value));
  }
}

void RegistryPath::add(ModuleIDPath value) {
  std::string_view rest = value.value;
  // At most three slashes split the ID, so "a/b/c/1/2" ends in the segment "1/2", sent as "1%2F2".
  // An ID with fewer slashes gives fewer segments.
  for (int part = 1; part < 4; ++part) {
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    add(Segment{rest.substr(0, slash)});
    add("/");
    rest.remove_prefix(slash + 1);
  }
  add(Segment{rest});
}

void RegistryPath::add(int64_t number) {
  if (!error_) fmt::format_to(std::back_inserter(text_), "{}", number);
}

}  // namespace registry
