/*
 * Walks a text one UTF-8 sequence at a time, copying printable characters unchanged and escaping
 * the rest. The length check validates each sequence before it is decoded, so the decoder does no
 * checks of its own. The public functions share this path and differ in the quote character; the
 * other kind of quote stays unescaped.
 */
#include "common/quote.h"

#include <fmt/format.h>

#include <cstdint>

#include "common/utf8.h"

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Needs the non-zero length utf8::sequenceLength returned for the same position. The lead byte
// gives its low bits and each continuation byte six more: E2 82 AC becomes 0x2000 | 0x80 | 0x2C =
// U+20AC.
char32_t decodeUtf8(std::string_view s, size_t i, size_t length) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) |
             (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

// Characters outside letters, marks, numbers, punctuation and symbols: controls, format characters,
// separators other than the ASCII space, private use, non-characters and the unassigned planes.
// A table of ranges rather than the full Unicode database: it covers what shows up in practice.
bool printable(char32_t r) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kNonPrintable[] = {
      {0x0000, 0x001F},   {0x007F, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},
      {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0x40000, 0xDFFFF},
      {0xE0000, 0xE00FF}, {0xE01F0, 0x10FFFF},
  };
  // The mask drops the plane and the lowest bit, so 0x1FFFF gives 0xFFFE as well.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF are non-characters in every plane
  // The ranges must stay ascending and disjoint, because the first one that starts above `r` ends
  // the search: U+00E9 passes three ranges and is printable on reaching 0x0600.
  for (const Range& range : kNonPrintable) {
    if (r < range.first) return true;
    if (r <= range.last) return false;
  }
  return true;
}

void appendEscaped(std::string& out, char32_t r, char quote) {
  if (r == static_cast<unsigned char>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  switch (r) {
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    out.append("\\x").push_back(kHex[r >> 4]);
    out.push_back(kHex[r & 0xF]);
  } else if (r < 0x10000) {
    fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<uint32_t>(r));
  } else {
    fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<uint32_t>(r));
  }
}

void appendQuotedWith(std::string& out, std::string_view text, char quote) {
  out.push_back(quote);
  for (size_t i = 0; i < text.size();) {
    size_t length = utf8::sequenceLength(text, i);
    // Only one byte is consumed, so the scan picks up again at the next valid character: E2 82
    // followed by 'A' gives \xe2\x82A.
    if (length == 0) {
      unsigned char byte = static_cast<unsigned char>(text[i]);
      out.append("\\x").push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
      ++i;
      continue;
    }
    char32_t r = decodeUtf8(text, i, length);
    if (r != static_cast<unsigned char>(quote) && r != '\\' && printable(r)) {
      out.append(text.substr(i, length));
    } else {
      appendEscaped(out, r, quote);
    }
    i += length;
  }
  out.push_back(quote);
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) { appendQuotedWith(out, text, '"'); }

std::string quoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuoted(out, text);
  return out;
}

// A byte from 0x80 up is no complete sequence alone, so it comes out as \xNN.
std::string quoteChar(char c) {
  std::string out;
  appendQuotedWith(out, std::string_view(&c, 1), '\'');
  return out;
}
