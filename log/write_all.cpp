#include "log/write_all.h"

#include <unistd.h>

#include <cerrno>

#include "common/system_error.h"

namespace logging {

Status writeAll(int fd, std::string_view bytes, std::string_view name) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return pathError("write", name, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

}  // namespace logging
