// Environment variables set or unset for one scope and put back afterwards, and the variables
// through which a proxy could come between a test and its loopback servers.
//
//   ScopedEnv noProxy(kProxyVariables);                     // all of them unset
//   ScopedEnv zone({{"TZ", "UTC"}, {"LANG", std::nullopt}});  // nullopt unsets
#pragma once

#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// Every variable that could send a request through a proxy or exempt hosts from one.
inline constexpr std::array<const char*, 8> kProxyVariables = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                                               "http_proxy",  "ALL_PROXY",   "all_proxy",
                                                               "NO_PROXY",    "no_proxy"};

// The environment is the whole process's: no other thread may read or change it meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values);
  ScopedEnv(const char* name, const std::optional<std::string>& value) { change(name, value); }
  // Unsets every name in `names`.
  explicit ScopedEnv(std::span<const char* const> names);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void change(const char* name, const std::optional<std::string>& value);

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
