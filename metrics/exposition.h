// The Prometheus text exposition format (version 0.0.4): HELP and TYPE lines, then one line per sample.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace metrics {

// The Content-Type of a scrape's answer.
inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

using Label = std::pair<std::string_view, std::string_view>;  // name, value

// Appends families and their samples to `out`. Thread contract: one thread at a time.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  // The HELP and TYPE lines that start a family; `type` is counter, gauge or histogram.
  void family(std::string_view name, std::string_view help, std::string_view type);
  void sample(std::string_view name, std::span<const Label> labels, double value);
  void sample(std::string_view name, std::span<const Label> labels, std::uint64_t value);
  void sample(std::string_view name, std::span<const Label> labels, std::int64_t value);

 private:
  void labelsAndValue(std::string_view name, std::span<const Label> labels, std::string_view value);
  std::string& out_;
};

// A label value as it stands between the quotes: backslash, double quote and line feed escaped.
std::string escapeLabelValue(std::string_view value);
// A HELP text: backslash and line feed escaped.
std::string escapeHelp(std::string_view help);
// The shortest text that reads back as `value`; +Inf, -Inf and NaN as the format spells them.
std::string formatValue(double value);

}  // namespace metrics
