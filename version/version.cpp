/*
 * Splits one raw version string at its first dash at compile time, then joins the parts with the
 * build's own values into the printed version texts.
 */
#include "version/version.h"

#include <fmt/format.h>

#include <algorithm>

namespace version {

namespace {

constexpr std::string_view kRawVersion = "0.1.0";

// Blank input gives an empty view. For " 0.1.0\n" first is 1 and the last match 5, so 5 - 1 + 1
// keeps five characters.
constexpr std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Without a dash find returns npos, and substr then keeps the whole text.
constexpr std::string_view beforeDash(std::string_view text) { return text.substr(0, text.find('-')); }

// Only the first dash splits: "1.2.0-rc-1" gives "rc-1".
constexpr std::string_view afterDash(std::string_view text) {
  size_t dash = text.find('-');
  return dash == std::string_view::npos ? std::string_view{} : text.substr(dash + 1);
}

}  // namespace

// Constant-initialised, so they are safe to read from any other static initialiser.
constexpr std::string_view VersionCore = beforeDash(trimmed(kRawVersion));
constexpr std::string_view PreReleaseLabel = afterDash(trimmed(kRawVersion));
constexpr std::string_view BuildMetadata = "";
constexpr std::string_view SourceRevision = CORVANE_SOURCE_REVISION;
constexpr std::string_view BuildTimestamp = CORVANE_BUILD_TIMESTAMP;

std::string GetHumanVersion() {
  std::string text(VersionCore);
  if (!PreReleaseLabel.empty()) text.append("-").append(PreReleaseLabel);
  if (!BuildMetadata.empty()) text.append("+").append(BuildMetadata);
  std::erase(text, '\'');
  return text;
}

// Filled during dynamic initialisation, unlike the constants above, so another file's static
// initialiser cannot count on it.
const std::string VersionText =
    fmt::format("Version: {}\nCommit: {}\nBuild Date: {}", GetHumanVersion(), SourceRevision, BuildTimestamp);

}  // namespace version
