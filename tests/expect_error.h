// How the table-driven tests compare a failure with its expected text.
#pragma once

#include <string>

#include "common/result.h"

namespace provider_test {

// A failure's text: the whole of `text` when `errorPrefix` is empty, otherwise its fixed beginning
// followed by more (the JSON layer's own wording of a decoding fault).
void expectError(const Error& error, const std::string& text, const std::string& errorPrefix);

}  // namespace provider_test
