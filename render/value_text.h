// The plain text form of a JSON value, as module input defaults are shown.
#pragma once

#include <string>

#include "json/value.h"

namespace render {

// Appends a value's plain text form: <nil>, bare strings, true/false, shortest-digit numbers
// (exponent form outside 1e-4 … 1e6), [a b] for arrays, map[a:x b:2] with sorted keys.
void appendValueText(std::string& out, const json::Value& value);

}  // namespace render
