// Writing a whole buffer to a file descriptor, as one write(2) whenever the system allows.
#pragma once

#include <string_view>

#include "common/result.h"

namespace logging {

// Writes all of `bytes` to `fd`, retrying after interruptions and partial writes.
// A failure reads "write <name>: <system message>".
Status writeAll(int fd, std::string_view bytes, std::string_view name);

// Writes `bytes` only when `fd` can take them now without blocking: it polls writable and either the
// bytes fit one atomic pipe write or `fd` is a regular file. False when nothing could be written or
// the write failed.
bool writeIfReady(int fd, std::string_view bytes);

}  // namespace logging
