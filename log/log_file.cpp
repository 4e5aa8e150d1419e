#include "log/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/system_error.h"

namespace logging {

Result<int> openLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd >= 0) return fd;
  int openError = errno;
  // The system words a refused link as a loop of links; say what is there instead.
  struct stat entry {};
  if (openError == ELOOP && ::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
    return makeError("open " + path + ": is a symbolic link");
  }
  return pathError("open", path, openError);
}

}  // namespace logging
