// The source text of one member of a JSON object, exactly as it was written: a number keeps its
// digits (an integer past 2^53 is not rounded), a string its escapes.
#pragma once

#include <optional>
#include <string_view>

namespace json {

// The text of the value of member `key` of the object that `text` holds (one whole, valid JSON
// value, white space around it allowed), found as the record decoders find members: the last one
// spelled exactly so, else the last one that differs only in letter case. Nothing when `text` is
// not an object, has no such member, or the member's name is written with escapes.
std::optional<std::string_view> memberText(std::string_view text, std::string_view key);

}  // namespace json
