// Writing a whole buffer to a file descriptor, as one write(2) whenever the system allows.
#pragma once

#include <string_view>

#include "common/result.h"

namespace logging {

// Writes all of `bytes` to `fd`, retrying after interruptions and partial writes.
// A failure reads "write <name>: <system message>".
Status writeAll(int fd, std::string_view bytes, std::string_view name);

}  // namespace logging
