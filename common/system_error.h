// Errors of system calls, worded the way users of this program see them:
// "open /no/such/dir/x.log: no such file or directory".
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

// The system's message for `errnum`, starting lower-case ("no such file or directory").
std::string systemErrorText(int errnum);

// "<operation> <path>: <system message>", e.g. for a failed open or write of a named file.
Error pathError(std::string_view operation, std::string_view path, int errnum);
