// The module search listing's header as the tests expect it.
#pragma once

#include <string>
#include <string_view>

namespace module_test {

// The header and legend before the first module, spelled out independently of the code under test.
std::string searchHeader(std::string_view query);

}  // namespace module_test
