// The one way a failing step both logs and returns its error.
#pragma once

#include <optional>
#include <string_view>

#include "common/result.h"
#include "log/logger.h"

namespace logging {

// Wraps `cause` with `context` ("context: cause") and logs "Error in context: <wrapped text>" at
// error level; without a cause the error is `context` alone, logged as "Error in context".
// `logger` may be null: then nothing is logged.
Error logAndReturnError(Logger* logger, std::string_view context, std::optional<Error> cause = std::nullopt);
// The same for a step of `call`, whose client may have asked for its log entries.
Error logAndReturnError(Logger* logger, const calls::Call& call, std::string_view context,
                        std::optional<Error> cause = std::nullopt);

}  // namespace logging
