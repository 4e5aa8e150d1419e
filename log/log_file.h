// Opening the file that --log-file names.
#pragma once

#include <string>

#include "common/result.h"

namespace logging {

// Opens `path` write-only for appending, creating it with mode 0666 before the umask. A symbolic link
// at the path itself is not followed: another user may have planted it there. A failure reads
// "open <path>: <reason>".
Result<int> openLogFile(const std::string& path);

}  // namespace logging
