// Decoding JSON into typed records. Each record states its keys once, in a Fields specialisation:
//
//   template <> struct json::Fields<ProviderDoc> {
//     static constexpr std::string_view name = "ProviderDoc";
//     static constexpr auto list = std::make_tuple(json::field("id", &ProviderDoc::id), ...);
//   };
//
// Rules: unknown keys are ignored; a key matches its field exactly, else ignoring ASCII case; of
// repeated keys the later counts; absent or null leaves the field empty; a value of the wrong JSON
// type anywhere fails the whole decoding; integers must be written without fraction or exponent and
// fit their width; times are RFC 3339 strings.
#pragma once

#include <simdjson.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"
#include "json/document.h"
#include "json/time.h"
#include "json/value.h"

namespace json {

// A member kept undecoded, to be decoded later with decodeElement. Valid while its Document lives.
struct Raw {
  simdjson::dom::element element;
  bool present = false;   // false when absent or null
  std::string_view text;  // the value as the sender wrote it, when known: written back as it is
};

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member};
}

template <class T>
struct Fields;

template <class T>
concept Record = requires {
  Fields<T>::name;
  Fields<T>::list;
};

namespace detail {

// The chain of keys leading to the value being decoded, for error texts.
struct Path {
  std::string_view key;
  const Path* parent;
};

Error typeError(simdjson::dom::element element, std::string_view wanted, const Path* path);
Error numberError(std::string_view problem, std::string_view wanted, const Path* path);
Error timeError(std::string_view text, const Path* path);
bool equalFoldAscii(std::string_view a, std::string_view b);

template <class T>
std::string typeName() {
  if constexpr (Record<T>) {
    return std::string(Fields<T>::name);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return "int32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, Time>) {
    return "Time";
  } else if constexpr (std::is_same_v<T, Object>) {
    return "map";
  } else {
    return "value";
  }
}

}  // namespace detail

// Text is most of what a registry answer holds, so these two are inlined into every record's loop;
// anything but a string (null leaves the field empty) takes the call below.
namespace detail {
Status decodeNonString(simdjson::dom::element element, const Path* path);
}  // namespace detail
inline Status decodeInto(simdjson::dom::element element, std::string& out, const detail::Path* path) {
  std::string_view text;
  if (element.get(text) != simdjson::SUCCESS) [[unlikely]]
    return detail::decodeNonString(element, path);
  out.assign(text);
  return {};
}
// A view of the text inside the parsed document: valid while its Document lives, no copy made.
inline Status decodeInto(simdjson::dom::element element, std::string_view& out, const detail::Path* path) {
  if (element.get(out) != simdjson::SUCCESS) [[unlikely]]
    return detail::decodeNonString(element, path);
  return {};
}
Status decodeInto(simdjson::dom::element element, bool& out, const detail::Path* path);
Status decodeInto(simdjson::dom::element element, int64_t& out, const detail::Path* path);
Status decodeInto(simdjson::dom::element element, int32_t& out, const detail::Path* path);
Status decodeInto(simdjson::dom::element element, double& out, const detail::Path* path);
Status decodeInto(simdjson::dom::element element, Time& out, const detail::Path* path);
Status decodeInto(simdjson::dom::element element, Value& out, const detail::Path* path);
Status decodeInto(simdjson::dom::element element, Object& out, const detail::Path* path);
Status decodeInto(simdjson::dom::element element, Raw& out, const detail::Path* path);

template <class T>
Status decodeInto(simdjson::dom::element element, std::vector<T>& out, const detail::Path* path);
template <Record T>
Status decodeInto(simdjson::dom::element element, T& out, const detail::Path* path);

template <class T>
Status decodeInto(simdjson::dom::element element, std::vector<T>& out, const detail::Path* path) {
  out.clear();
  if (element.is_null()) return {};
  simdjson::dom::array array;
  if (element.get(array) != simdjson::SUCCESS) {
    return detail::typeError(element, "[]" + detail::typeName<T>(), path);
  }
  out.reserve(array.size());
  for (simdjson::dom::element item : array) {
    T decoded{};
    if (Status s = decodeInto(item, decoded, path); !s) return s;
    out.push_back(std::move(decoded));
  }
  return {};
}

namespace detail {

template <class T, size_t... I>
constexpr auto keysOf(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(Fields<T>::list).key...};
}

template <class T>
constexpr size_t fieldCount = std::tuple_size_v<std::decay_t<decltype(Fields<T>::list)>>;

template <class T>
size_t findField(std::string_view key) {
  static constexpr auto keys = keysOf<T>(std::make_index_sequence<fieldCount<T>>{});
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (equalFoldAscii(keys[i], key)) return i;
  }
  return keys.size();
}

template <class T, size_t... I>
Status decodeFieldAt(size_t index, simdjson::dom::element value, T& out, const Path* parent,
                     std::index_sequence<I...>) {
  Status result;
  ((I == index ? (void)(result =
                            [&] {
                              constexpr auto& f = std::get<I>(Fields<T>::list);
                              Path path{f.key, parent};
                              return decodeInto(value, out.*(f.member), &path);
                            }())
               : void()),
   ...);
  return result;
}

}  // namespace detail

template <Record T>
Status decodeInto(simdjson::dom::element element, T& out, const detail::Path* path) {
  if (element.is_null()) return {};
  simdjson::dom::object object;
  if (element.get(object) != simdjson::SUCCESS) {
    return detail::typeError(element, Fields<T>::name, path);
  }
  constexpr size_t count = detail::fieldCount<T>;
  for (simdjson::dom::key_value_pair member : object) {
    size_t index = detail::findField<T>(member.key);
    if (index == count) continue;
    Status s = detail::decodeFieldAt(index, member.value, out, path, std::make_index_sequence<count>{});
    if (!s) return s;
  }
  return {};
}

// Decodes an already parsed element as a T.
template <class T>
Result<T> decodeElement(simdjson::dom::element element) {
  T out{};
  const std::string rootName = detail::typeName<T>();
  const detail::Path root{rootName, nullptr};
  if (Status s = decodeInto(element, out, &root); !s) return std::move(s).error();
  return out;
}

// True for a record with std::string_view fields: its text stays in the parsed document (no copy),
// so it is decoded with decodeParsed, which keeps the two together.
template <class T>
inline constexpr bool viewsDocument = false;

// A record whose text fields view the parsed document, kept with it. Movable: the views stay valid.
template <class T>
struct Parsed {
  Document document;
  T record;
  const T* operator->() const { return &record; }
  const T& operator*() const { return record; }
};

// Parses `body` and decodes it as a T whose views live as long as the returned value; `body` itself
// may go (the document holds its own copy of the text).
template <class T, class S>
requires std::same_as<S, std::string> Result<Parsed<T>> decodeParsed(const S& body) {
  Result<Document> document = Document::parse(body);
  if (!document) return std::move(document).error();
  Result<T> record = decodeElement<T>(document->root());
  if (!record) return std::move(record).error();
  return Parsed<T>{std::move(*document), std::move(*record)};
}

// Parses `body` (exactly one JSON value) and decodes it as a T.
template <class T>
Result<T> decodeRecord(std::string_view body) {
  static_assert(!viewsDocument<T>, "the record views its document: decode it with decodeParsed");
  Result<Document> document = Document::parse(body);
  if (!document) return std::move(document).error();
  return decodeElement<T>(document->root());
}

// The same for a body held in a std::string, which is then read in place when it can be.
template <class T, class S>
requires std::same_as<S, std::string> Result<T> decodeRecord(const S& body) {
  static_assert(!viewsDocument<T>, "the record views its document: decode it with decodeParsed");
  Result<Document> document = Document::parse(body);
  if (!document) return std::move(document).error();
  return decodeElement<T>(document->root());
}

// Parses and decodes a body handed over: it is freed as soon as it is parsed (the document holds its own
// copy of the text), so a record of one large text holds it twice at the most, not three times.
template <class T>
Result<T> decodeRecordConsuming(std::string&& body) {
  static_assert(!viewsDocument<T>, "the record views its document: decode it with decodeParsed");
  Result<Document> document = Document::parse(body);
  std::string().swap(body);
  if (!document) return std::move(document).error();
  return decodeElement<T>(document->root());
}

}  // namespace json
