#include "tests/scoped_env.h"

#include <cstdlib>

namespace {

void assign(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
  for (const auto& [name, value] : values) change(name, value);
}

ScopedEnv::ScopedEnv(std::span<const char* const> names) {
  for (const char* name : names) change(name, std::nullopt);
}

ScopedEnv::~ScopedEnv() {
  for (auto entry = saved_.rbegin(); entry != saved_.rend(); ++entry)
    assign(entry->first.c_str(), entry->second);
}

void ScopedEnv::change(const char* name, const std::optional<std::string>& value) {
  const char* old = std::getenv(name);
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  assign(name, value);
}
