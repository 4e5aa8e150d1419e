#include "json/document.h"

#include <fmt/format.h>

#include <mutex>
#include <new>
#include <vector>

#include "common/utf8.h"

namespace json {

struct Document::Parser {
  simdjson::dom::parser parser;
  std::string sanitized;  // the input with invalid UTF-8 replaced, when it needed that
};

namespace {

constexpr std::string_view kOutOfMemory = "out of memory";

// Parsers are expensive to set up for large inputs, so the process keeps a few for reuse; not
// those grown for a very large text, which would hold several times its size for good. Shared by
// every thread under one lock, held only to take or give back a parser. (Not thread_local: a
// thread's first use would register a destructor, which waits for any library being loaded.)
constexpr size_t kPooledParsers = 4;
constexpr size_t kMaxPooledCapacity = 2 << 20;

class ParserPool {
 public:
  std::unique_ptr<Document::Parser> take() {
    {
      std::lock_guard lock(mutex_);
      if (!parsers_.empty()) {
        std::unique_ptr<Document::Parser> parser = std::move(parsers_.back());
        parsers_.pop_back();
        return parser;
      }
    }
    return std::make_unique<Document::Parser>();
  }
  void giveBack(std::unique_ptr<Document::Parser> parser) {
    if (parser->parser.capacity() > kMaxPooledCapacity) return;
    parser->sanitized.clear();
    std::lock_guard lock(mutex_);
    if (parsers_.size() < kPooledParsers) parsers_.push_back(std::move(parser));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Document::Parser>> parsers_;
};

ParserPool& parserPool() {
  static ParserPool pool;
  return pool;
}

// Whether simdjson reads this integer token (no fraction or exponent) as a 64-bit integer.
bool fits64Bits(std::string_view integer) {
  const bool negative = integer.front() == '-';
  std::string_view digits = integer.substr(negative ? 1 : 0);
  std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
  return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
}

// simdjson rejects integers beyond 64 bits, which JSON allows. Given a fraction they read as the
// nearest double, as other JSON readers read them.
std::string widenBigIntegers(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool inString = false;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (inString || c == '"') {
      out += c;
      ++i;
      if (c == '\\' && i < text.size()) {
        out += text[i++];
      } else if (c == '"') {
        inString = !inString;
      }
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      out += c;
      ++i;
      continue;
    }
    size_t end = text.find_first_not_of("0123456789+-.eE", i);
    std::string_view number =
        text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    out += number;
    const bool integer = number.find_first_not_of("0123456789", 1) == std::string_view::npos &&
                         number.find_first_of("0123456789") != std::string_view::npos;
    if (integer && !fits64Bits(number)) out += ".0";
    i += number.size();
  }
  return out;
}

int hexValue(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// simdjson rejects a \u escape of a surrogate that has no partner, which JSON allows; such an
// escape reads as U+FFFD, as other JSON readers read it.
std::string replaceLoneSurrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '"') inString = !inString;
    if (!inString || c != '\\' || i + 1 >= text.size()) {
      out += c;
      ++i;
      continue;
    }
    if (text[i + 1] != 'u') {
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    int unit = hexValue(text, i + 2);
    bool high = unit >= 0xD800 && unit <= 0xDBFF, low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      int next = hexValue(text, i + 8);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
    }
    if (high || low) {
      out.append("\\ufffd");
    } else {
      out.append(text.substr(i, 6));
    }
    i += 6;
  }
  return out;
}

}  // namespace

std::string sanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8::sequenceLength(text, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

Document::Document(std::unique_ptr<Parser> parser) : parser_(std::move(parser)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

Document::~Document() {
  if (parser_) parserPool().giveBack(std::move(parser_));
}

Result<Document> Document::parse(std::string_view text) { return parseReadable(text, text.size()); }

bool isOutOfMemory(const Error& error) { return error.text == kOutOfMemory; }

Result<Document> Document::parseReadable(std::string_view text, size_t readable) {
  Document document(nullptr);
  try {
    document.parser_ = parserPool().take();
    Status read = document.read(text, readable);
    if (read) return document;
    // A parser that ran out of memory part way may be left unusable (after a failed allocation
    // simdjson keeps a nesting depth of 0): it is dropped, never pooled.
    if (isOutOfMemory(read.error())) document.parser_.reset();
    return std::move(read).error();
  } catch (const std::bad_alloc&) {
    document.parser_.reset();
    return makeError(std::string(kOutOfMemory));  // short enough to need no allocation
  }
}

Status Document::read(std::string_view text, size_t readable) {
  std::string_view input = text;
  // Without room for the padding after the text, simdjson reads a padded copy of it.
  auto parseInput = [&] {
    return parser_->parser.parse(input.data(), input.size(),
                                 readable < input.size() + simdjson::SIMDJSON_PADDING);
  };
  auto parsed = parseInput();
  // Each repair is tried once, when simdjson reports the kind of fault it mends. simdjson checks
  // UTF-8 itself, so a text is only scanned again for it when that check failed.
  bool sanitized = false, widened = false, surrogatesReplaced = false;
  while ((parsed.error() == simdjson::UTF8_ERROR && !sanitized) ||
         (parsed.error() == simdjson::NUMBER_ERROR && !widened) ||
         (parsed.error() == simdjson::STRING_ERROR && !surrogatesReplaced)) {
    if (parsed.error() == simdjson::UTF8_ERROR) {
      parser_->sanitized = sanitizeUtf8(input);
      sanitized = true;
    } else if (parsed.error() == simdjson::NUMBER_ERROR) {
      parser_->sanitized = widenBigIntegers(input);
      widened = true;
    } else {
      parser_->sanitized = replaceLoneSurrogates(input);
      surrogatesReplaced = true;
    }
    input = parser_->sanitized;
    readable = parser_->sanitized.capacity();
    parsed = parseInput();
  }
  if (parsed.error() == simdjson::MEMALLOC) return makeError(std::string(kOutOfMemory));
  if (parsed.error() == simdjson::EMPTY) return makeError("unexpected end of JSON input");
  if (parsed.error() != simdjson::SUCCESS) {
    return makeError(fmt::format("invalid JSON: {}", simdjson::error_message(parsed.error())));
  }
  root_ = parsed.value_unsafe();
  return {};
}

Value toValue(simdjson::dom::element element) {
  switch (element.type()) {
    case simdjson::dom::element_type::NULL_VALUE:
      return Value();
    case simdjson::dom::element_type::BOOL:
      return Value(element.get_bool().value_unsafe());
    case simdjson::dom::element_type::INT64:
      return Value(static_cast<double>(element.get_int64().value_unsafe()));
    case simdjson::dom::element_type::UINT64:
      return Value(static_cast<double>(element.get_uint64().value_unsafe()));
    case simdjson::dom::element_type::DOUBLE:
      return Value(element.get_double().value_unsafe());
    case simdjson::dom::element_type::STRING:
      return Value(std::string(element.get_string().value_unsafe()));
    case simdjson::dom::element_type::ARRAY: {
      Array array;
      // Named, not a range over a temporary result: that temporary would be gone before the loop.
      simdjson::dom::array items = element.get_array().value_unsafe();
      for (simdjson::dom::element item : items) array.push_back(toValue(item));
      return Value(std::move(array));
    }
    case simdjson::dom::element_type::OBJECT: {
      Object object;
      simdjson::dom::object members = element.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair member : members) {
        object.insert_or_assign(std::string(member.key), toValue(member.value));
      }
      return Value(std::move(object));
    }
  }
  return Value();
}

Result<Value> parseValue(std::string_view text) {
  Result<Document> document = Document::parse(text);
  if (!document) return std::move(document).error();
  return toValue(document->root());
}

}  // namespace json
