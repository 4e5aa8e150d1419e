// The two module texts: the search listing and one module version's markdown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "registry/module_records.h"
#include "render/module_time.h"

namespace render {

// Header, legend, then six lines per module, most downloaded first; publication times are named
// with `zoneName` (formatModuleTime).
void renderModuleSearch(std::string& out, const std::vector<registry::CorvaneModule>& modules,
                        std::string_view query, const ZoneNamer& zoneName);

// Heading, description, version, namespace, source, then the inputs, outputs, provider
// dependencies and examples sections that are not empty.
void renderModuleDetails(std::string& out, const registry::CorvaneModuleVersionDetails& module);

}  // namespace render
