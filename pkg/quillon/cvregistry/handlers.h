// The four tool factories: each returns its tool definition and handler, bound to the shared
// registry client and logger.
#pragma once

#include "log/logger.h"
#include "mcp/catalogue.h"

namespace cvregistry {

class RegistryClient;

// ---- Provider documentation tools

// ---- Module tools

}  // namespace cvregistry
