// Media types as Content-Type names them and as Accept asks for them (RFC 9110 section 12.5.1).
#pragma once

#include <string>
#include <string_view>

namespace httpserver {

// The media type of a Content-Type value: parameters and blanks dropped, lower case.
std::string mediaType(std::string_view value);

// Whether an Accept value takes `type` (lower case, "application/json"): the most specific range
// that matches it ("application/json", then "application/*", then "*/*") decides, and a weight of
// q=0 refuses. Letter case and parameters other than q do not matter; a malformed element is skipped.
bool accepts(std::string_view accept, std::string_view type);

}  // namespace httpserver
