// URI template matching. On small inputs the matcher is compared with a regular expression built
// from the same template (literals exact, each variable a greedy run of unreserved characters,
// commas and %XX escapes), which makes the same leftmost, longest-first choices. On any input, a URI
// expanded from the template must match it, and for the provider template the variables must agree
// with the provider resource's own reading of the URI.
#pragma once

#include <fmt/ranges.h>

#include <optional>
#include <regex>
#include <vector>

#include "fuzz/check.h"
#include "mcp/uri_template.h"
#include "resources/provider_uri.h"

namespace fuzz {

namespace detail {

constexpr std::string_view kProviderTemplate =
    "registry://providers/{namespace}/name/{name}/version/{version}";

// The regular expression is only tried where its backtracking stays cheap.
constexpr size_t kReferenceUriLimit = 48;
constexpr size_t kReferenceVariableLimit = 3;

struct TemplatePiece {
  std::string literal;   // before the variable
  std::string variable;  // empty for the text after the last variable
};

// Literal text and "{name}" expressions (name of ASCII letters, digits and "_"); nothing otherwise.
inline std::optional<std::vector<TemplatePiece>> splitTemplate(std::string_view text) {
  std::vector<TemplatePiece> pieces(1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '}') return std::nullopt;
    if (text[i] != '{') {
      pieces.back().literal += text[i];
      continue;
    }
    size_t close = text.find('}', i);
    if (close == std::string_view::npos || close == i + 1) return std::nullopt;
    for (size_t k = i + 1; k < close; ++k) {
      char c = text[k];
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
        return std::nullopt;
      }
    }
    pieces.back().variable = std::string(text.substr(i + 1, close - i - 1));
    pieces.emplace_back();
    i = close;
  }
  return pieces;
}

inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline std::vector<std::string> decodedValues(std::string_view captured) {
  std::vector<std::string> values(1);
  for (size_t i = 0; i < captured.size(); ++i) {
    if (captured[i] == ',') {
      values.emplace_back();
    } else if (captured[i] == '%' && i + 2 < captured.size() && hexDigit(captured[i + 1]) >= 0 &&
               hexDigit(captured[i + 2]) >= 0) {
      values.back() += static_cast<char>(hexDigit(captured[i + 1]) * 16 + hexDigit(captured[i + 2]));
      i += 2;
    } else {
      values.back() += captured[i];
    }
  }
  return values;
}

// The variables by the regular expression, or nothing when it does not match; an exception from the
// regex engine (too complex) leaves the question open.
inline std::optional<std::optional<std::vector<mcp::TemplateVariable>>> referenceMatch(
    const std::vector<TemplatePiece>& pieces, std::string_view uri) {
  std::string pattern;
  for (const TemplatePiece& piece : pieces) {
    for (char c : piece.literal) pattern += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    if (!piece.variable.empty()) pattern += "((?:[A-Za-z0-9._~,-]|%[0-9A-Fa-f]{2})*)";
  }
  try {
    std::regex expression(pattern);
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_match(uri.begin(), uri.end(), match, expression)) {
      return std::optional<std::vector<mcp::TemplateVariable>>();
    }
    std::vector<mcp::TemplateVariable> variables;
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
      variables.push_back({pieces[i].variable, decodedValues(match[i + 1].str())});
    }
    return std::optional<std::vector<mcp::TemplateVariable>>(std::move(variables));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

inline std::string describe(const std::optional<std::vector<mcp::TemplateVariable>>& variables) {
  if (!variables) return "no match";
  std::string out;
  for (const mcp::TemplateVariable& variable : *variables) {
    out += variable.name + "=";
    for (const std::string& value : variable.values) out += printable(value) + " ";
  }
  return out;
}

inline bool sameVariables(const std::vector<mcp::TemplateVariable>& a,
                          const std::vector<mcp::TemplateVariable>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].values != b[i].values) return false;
  }
  return true;
}

// The template filled with `text` cut into one piece per variable, every byte written as %XX.
inline std::string expandEscaped(const std::vector<TemplatePiece>& pieces, std::string_view text) {
  size_t variables = pieces.size() - 1;
  std::string uri;
  size_t used = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    uri += pieces[i].literal;
    if (i == variables) break;
    size_t take = i + 1 == variables ? text.size() - used : (text.size() - used) / (variables - i);
    for (char c : text.substr(used, take)) uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    used += take;
  }
  return uri;
}

}  // namespace detail

inline Status uriTemplateMatching(std::string_view input) {
  size_t split = input.find('\n');
  const bool providerTemplate = split == std::string_view::npos;
  std::string_view uriTemplate = providerTemplate ? detail::kProviderTemplate : input.substr(0, split);
  std::string_view uri = providerTemplate ? input : input.substr(split + 1);

  std::optional<std::vector<mcp::TemplateVariable>> matched = mcp::matchUriTemplate(uriTemplate, uri);
  std::optional<std::vector<detail::TemplatePiece>> pieces = detail::splitTemplate(uriTemplate);
  if (!pieces) {
    FUZZ_CHECK(!matched, "template {} has an unsupported form but matched {}", printable(uriTemplate),
               printable(uri));
    return {};
  }
  if (matched) {
    FUZZ_CHECK(matched->size() == pieces->size() - 1, "{} variables for the {} expressions of {}",
               matched->size(), pieces->size() - 1, printable(uriTemplate));
  }

  if (uri.size() <= detail::kReferenceUriLimit && pieces->size() - 1 <= detail::kReferenceVariableLimit) {
    if (auto reference = detail::referenceMatch(*pieces, uri)) {
      bool agree = matched.has_value() == reference->has_value() &&
                   (!matched || detail::sameVariables(*matched, **reference));
      FUZZ_CHECK(agree, "template {} on {}: matcher gives {}, reference gives {}", printable(uriTemplate),
                 printable(uri), detail::describe(matched), detail::describe(*reference));
    }
  }

  std::string expanded = detail::expandEscaped(*pieces, uri);
  FUZZ_CHECK(mcp::matchUriTemplate(uriTemplate, expanded), "template {} does not match its own expansion {}",
             printable(uriTemplate), printable(expanded));

  // Without escapes, the captured texts are the URI's path pieces that the provider resource reads.
  if (providerTemplate && matched && uri.find('%') == std::string_view::npos) {
    registry::ProviderCoordinates read = resources::extractProviderNameAndVersion(uri);
    auto joined = [&](size_t i) { return fmt::format("{}", fmt::join((*matched)[i].values, ",")); };
    FUZZ_CHECK(read.namespace_ == joined(0) && read.name == joined(1) && read.version == joined(2),
               "{}: template gives {}, resource reads {}/{}/{}", printable(uri), detail::describe(matched),
               printable(read.namespace_), printable(read.name), printable(read.version));
  }
  return {};
}

}  // namespace fuzz
