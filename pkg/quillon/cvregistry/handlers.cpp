#include "pkg/quillon/cvregistry/handlers.h"

namespace cvregistry {

// ---- Provider documentation tools

// ---- Module tools

}  // namespace cvregistry
