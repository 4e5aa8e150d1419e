// The provider documentation listing as the tests expect it.
#pragma once

#include <string>
#include <string_view>

namespace provider_test {

// The documentation listing's fixed header and one document block, spelled out independently of
// the code under test.
std::string listingHeader(std::string_view type, std::string_view ns, std::string_view name,
                          std::string_view version);
std::string block(std::string_view id, std::string_view title, std::string_view category);

}  // namespace provider_test
