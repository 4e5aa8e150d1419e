// How the record headers bind a record's members to its JSON keys, each record's list once.
#pragma once

#include <string_view>
#include <tuple>

#include "json/decode.h"

// REGISTRY_FIELDS(Record, json::field("key", &R::member), ...) declares json::Fields<registry::Record>
// with that list of fields; R names the record.
#define REGISTRY_FIELDS(Type, ...)                             \
  template <>                                                  \
  struct json::Fields<registry::Type> {                        \
    using R = registry::Type;                                  \
    static constexpr std::string_view name = #Type;            \
    static constexpr auto list = std::make_tuple(__VA_ARGS__); \
  }
