// JSON reader and writer: whatever the reader accepts, the writer must write in a form the reader
// gives back unchanged, and every written text must follow the outgoing escaping rules.
#pragma once

#include <simdjson.h>

#include <cmath>
#include <cstring>

#include "fuzz/check.h"
#include "json/document.h"
#include "json/writer.h"

namespace fuzz {

// The escaping every outgoing message relies on: valid UTF-8, compact, no raw control characters,
// no raw "<", ">", "&", U+2028 or U+2029.
inline Status checkWrittenJson(std::string_view written) {
  FUZZ_CHECK(simdjson::validate_utf8(written.data(), written.size()), "written JSON is not UTF-8: {}",
             printable(written));
  bool inString = false;
  for (size_t i = 0; i < written.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(written[i]);
    FUZZ_CHECK(c >= 0x20, "raw control byte {:#04x} at {} in {}", c, i, printable(written));
    FUZZ_CHECK(c != '<' && c != '>' && c != '&', "unescaped '{}' at {} in {}", written[i], i,
               printable(written));
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else {
      FUZZ_CHECK(c != ' ', "white space between tokens at {} in {}", i, printable(written));
      inString = c == '"';
    }
  }
  FUZZ_CHECK(written.find("\xE2\x80\xA8") == std::string_view::npos &&
                 written.find("\xE2\x80\xA9") == std::string_view::npos,
             "raw U+2028 or U+2029 in {}", printable(written));
  return {};
}

// Any bytes written as a JSON string read back as the same text, invalid UTF-8 as U+FFFD.
inline Status stringRoundTrip(std::string_view input) {
  std::string written;
  json::appendString(written, input);
  if (Status s = checkWrittenJson(written); !s) return s;
  Result<json::Value> back = json::parseValue(written);
  FUZZ_CHECK(back, "written string does not parse: {}: {}", back.error().message(), printable(written));
  FUZZ_CHECK(back->asString() != nullptr && *back->asString() == json::sanitizeUtf8(input),
             "string changed on the way: {} read back as {}", printable(input), json::toJson(*back));
  return {};
}

// The first eight bytes as a double: written in shortest form, read back as the same number.
inline Status numberRoundTrip(std::string_view input) {
  if (input.size() < sizeof(double)) return {};
  double number;
  std::memcpy(&number, input.data(), sizeof number);
  if (!std::isfinite(number)) return {};
  std::string written;
  json::appendNumber(written, number);
  Result<json::Value> back = json::parseValue(written);
  FUZZ_CHECK(back && back->asNumber() != nullptr, "written number {} does not parse", written);
  FUZZ_CHECK(*back->asNumber() == number, "number {} written as {} read back as {}", number, written,
             *back->asNumber());
  return {};
}

inline Status jsonRoundTrip(std::string_view input) {
  if (Status s = stringRoundTrip(input); !s) return s;
  if (Status s = numberRoundTrip(input); !s) return s;

  Result<json::Value> value = json::parseValue(input);
  if (!value) return {};
  std::string written = json::toJson(*value);
  if (Status s = checkWrittenJson(written); !s) return s;
  Result<json::Value> reread = json::parseValue(written);
  FUZZ_CHECK(reread, "written value does not parse: {}: {}", reread.error().message(), printable(written));
  FUZZ_CHECK(*reread == *value, "value changed on the way: written {}, rewritten {}", written,
             json::toJson(*reread));
  // The reader takes the integer -0 for 0, so the first rewrite may drop a zero's sign; after that,
  // writing and reading must not change the text any more.
  std::string rewritten = json::toJson(*reread);
  Result<json::Value> third = json::parseValue(rewritten);
  FUZZ_CHECK(third && json::toJson(*third) == rewritten, "writing is not stable: {} then {}", rewritten,
             third ? json::toJson(*third) : third.error().message());
  return {};
}

}  // namespace fuzz
