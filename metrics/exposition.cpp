/*
 * Renders metric families and samples as text appended to the caller's string. Each sample()
 * overload turns its number into text and passes it to labelsAndValue(), which writes the one
 * line. The caller has to call family() before the samples that belong to it.
 */
#include "metrics/exposition.h"

#include <charconv>
#include <cmath>

namespace metrics {

namespace {

std::string escaped(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // One pass over the input, so the added backslashes are not escaped again: with quotes set,
    // a"b becomes a\"b.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

template <class Number>
std::string integerText(Number value) {
  // 64-bit values need at most 20 characters, sign included; to_chars adds no terminator, so `end`
  // sets the length.
  char text[24];
  auto [end, ignored] = std::to_chars(text, text + sizeof text, value);
  return std::string(text, end);
}

}  // namespace

std::string escapeLabelValue(std::string_view value) { return escaped(value, /*quotes=*/true); }

std::string escapeHelp(std::string_view help) { return escaped(help, /*quotes=*/false); }

std::string formatValue(double value) {
  // Handled first because to_chars would write "nan" and "inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[32];
  auto [end, ignored] = std::to_chars(text, text + sizeof text, value);
  return std::string(text, end);
}

void TextWriter::family(std::string_view name, std::string_view help, std::string_view type) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  out_ += escapeHelp(help);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void TextWriter::sample(std::string_view name, std::span<const Label> labels, double value) {
  labelsAndValue(name, labels, formatValue(value));
}

// Integers skip double, which would turn 9007199254740993 into 9007199254740992.
void TextWriter::sample(std::string_view name, std::span<const Label> labels, std::uint64_t value) {
  labelsAndValue(name, labels, integerText(value));
}

void TextWriter::sample(std::string_view name, std::span<const Label> labels, std::int64_t value) {
  labelsAndValue(name, labels, integerText(value));
}

void TextWriter::labelsAndValue(std::string_view name, std::span<const Label> labels,
                                std::string_view value) {
  out_ += name;
  // Without labels the braces go too: up 1, against up{job="a",zone="b"} 1.
  if (!labels.empty()) {
    out_ += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i != 0) out_ += ',';
      out_ += labels[i].first;
      out_ += "=\"";
      out_ += escapeLabelValue(labels[i].second);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
  out_ += value;
  out_ += '\n';
}

}  // namespace metrics
