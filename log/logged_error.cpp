/*
 * Both public overloads end in one helper, which builds the error, logs it if the logger wants the
 * level, and returns it either way.
 */
#include "log/logged_error.h"

#include <string>
#include <utility>

namespace logging {

namespace {

Error logAndReturn(Logger* logger, const calls::Call* call, std::string_view context,
                   std::optional<Error> cause) {
  if (!cause) {
    // Asked before formatting, so an unwanted entry costs no string; with `call` passed, its
    // client's log can want the entry even when the logger's minimum does not.
    if (logger != nullptr && logger->enabled(Level::Error, call)) {
      logger->log(Level::Error, fmt::format("Error in {}", context), call);
    }
    return makeError(std::string(context));
  }
  // Wrapped outside the level test because the caller needs it even when nothing is logged. The
  // entry names the context twice: "open" with cause "denied" logs "Error in open: open: denied".
  Error wrapped = wrapError(context, std::move(*cause));
  if (logger != nullptr && logger->enabled(Level::Error, call)) {
    logger->log(Level::Error, fmt::format("Error in {}: {}", context, wrapped.text), call);
  }
  return wrapped;
}

}  // namespace

Error logAndReturnError(Logger* logger, std::string_view context, std::optional<Error> cause) {
  return logAndReturn(logger, nullptr, context, std::move(cause));
}

Error logAndReturnError(Logger* logger, const calls::Call& call, std::string_view context,
                        std::optional<Error> cause) {
  return logAndReturn(logger, &call, context, std::move(cause));
}

}  // namespace logging
