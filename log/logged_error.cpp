#include "log/logged_error.h"

#include <string>
#include <utility>

namespace logging {

Error logAndReturnError(Logger* logger, std::string_view context, std::optional<Error> cause) {
  if (!cause) {
    if (logger != nullptr) logger->error("Error in {}", context);
    return makeError(std::string(context));
  }
  Error wrapped = wrapError(context, std::move(*cause));
  if (logger != nullptr) logger->error("Error in {}: {}", context, wrapped.text);
  return wrapped;
}

}  // namespace logging
