#include "log/write_all.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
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

bool writeIfReady(int fd, std::string_view bytes) {
  pollfd entry{fd, POLLOUT, 0};
  if (::poll(&entry, 1, 0) != 1 || (entry.revents & POLLOUT) == 0) return false;
  // A writable pipe has room for one atomic write; anything longer could wait for the reader.
  struct stat info {};
  if (bytes.size() > PIPE_BUF && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) return false;
  return writeAll(fd, bytes, "").ok();
}

}  // namespace logging
