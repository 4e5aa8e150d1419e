// Matching URIs against RFC 6570 templates made of literal text and simple expressions ("{var}").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mcp {

struct TemplateVariable {
  std::string name;
  std::vector<std::string> values;  // the matched text split at commas, percent escapes decoded
};

// The variables, in template order, when `uri` as a whole fits `uriTemplate`; nothing otherwise.
// A variable matches a possibly empty run of ASCII letters, digits, "-", ".", "_", "~", ","
// and "%XX" escapes, so never a "/". Templates using other expression forms never match.
std::optional<std::vector<TemplateVariable>> matchUriTemplate(std::string_view uriTemplate,
                                                              std::string_view uri);

// A value as a simple expression expands it (RFC 6570): bytes other than ASCII letters, digits and
// "-", ".", "_", "~" as %XX, so that matchUriTemplate gives it back as one value.
std::string expandSimpleValue(std::string_view value);

}  // namespace mcp
