// The two module texts: the search listing and one module version's markdown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "registry/module_records.h"
#include "render/module_time.h"

namespace render {

// The modules most downloaded first, in the order the search listing shows them.
std::vector<const registry::CorvaneModule*> rankModules(const std::vector<registry::CorvaneModule>& modules);

// Header, legend, then six lines per module, most downloaded first; publication times are named
// with `zoneName` (formatModuleTime).
void renderModuleSearch(std::string& out, const std::vector<registry::CorvaneModule>& modules,
                        std::string_view query, const ZoneNamer& zoneName);
// The same for modules already ranked.
void renderRankedModuleSearch(std::string& out, const std::vector<const registry::CorvaneModule*>& ranked,
                              std::string_view query, const ZoneNamer& zoneName);

// Heading, description, version, namespace, source, then the inputs, outputs, provider
// dependencies and examples sections that are not empty.
void renderModuleDetails(std::string& out, const registry::CorvaneModuleVersionDetails& module);

}  // namespace render
