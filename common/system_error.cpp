#include "common/system_error.h"

#include <fmt/format.h>

#include <cctype>
#include <cstring>

std::string systemErrorText(int errnum) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be `buffer`.
  std::string text = strerror_r(errnum, buffer, sizeof buffer);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error pathError(std::string_view operation, std::string_view path, int errnum) {
  return makeError(fmt::format("{} {}: {}", operation, path, systemErrorText(errnum)));
}
