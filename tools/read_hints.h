// What every registry tool announces about itself.
#pragma once

#include "mcp/catalogue.h"

namespace tools {

// Every tool only reads from the registry, so calling one changes nothing and may be repeated.
inline const mcp::ToolAnnotations kRegistryReadHints{.title = {},
                                                     .readOnlyHint = true,
                                                     .destructiveHint = false,
                                                     .idempotentHint = true,
                                                     .openWorldHint = true};

}  // namespace tools
