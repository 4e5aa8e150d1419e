// Reading JSON: one text holding exactly one JSON value, parsed by simdjson.
#pragma once

#include <simdjson.h>

#include <concepts>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "json/value.h"

namespace json {

// A parsed JSON text. Elements taken from root() stay valid while the Document lives.
class Document {
 public:
  // Parses `text`, which must hold exactly one JSON value with only white space around it.
  // Bytes that are not valid UTF-8 are read as U+FFFD, one per byte. When memory runs out the error
  // says so (isOutOfMemory), whatever the text.
  static Result<Document> parse(std::string_view text);
  // The same for text held in a std::string: read where it lies when the string's spare capacity
  // holds the reader's padding, so a registry answer of many megabytes is not copied once more.
  template <class S>
  requires std::same_as<S, std::string>
  static Result<Document> parse(const S& text) { return parseReadable(text, text.capacity()); }

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  simdjson::dom::element root() const { return root_; }

  struct Parser;  // a pooled simdjson parser that owns the parsed tape

 private:
  explicit Document(std::unique_ptr<Parser> parser);
  // `readable`: how many bytes from text.data() on may be read.
  static Result<Document> parseReadable(std::string_view text, size_t readable);
  // Parses with parser_, mending what simdjson rejects and JSON allows, and sets root_.
  Status read(std::string_view text, size_t readable);

  std::unique_ptr<Parser> parser_;
  simdjson::dom::element root_;
};

// Whether a parse failed for want of memory rather than because the text is not JSON.
bool isOutOfMemory(const Error& error);

// Converts a parsed element into a generic value (numbers become doubles; repeated names keep the last).
Value toValue(simdjson::dom::element element);

// Parses `text` into a generic value (what the fuzz targets and tests read the writer's output back with).
Result<Value> parseValue(std::string_view text);

// Replaces every byte that does not start a valid UTF-8 sequence with U+FFFD.
std::string sanitizeUtf8(std::string_view text);

}  // namespace json
