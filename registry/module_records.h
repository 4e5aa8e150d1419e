// Typed views of the Corvane Registry's module answers, fields in the order of the registry's
// documents. Decode any of them with json::decodeRecord<T>(body); those marked json::viewsDocument
// (their text fields view the parsed answer) with json::decodeParsed<T>.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/decode.h"
#include "json/time.h"
#include "json/value.h"
#include "registry/record_fields.h"

namespace registry {

// ---- v1 modules: modules/search?q=…, modules?offset=…

struct CorvaneModulesMeta {
  // The counters start at zero, so a default-constructed record holds defined values. The offsets
  // are int32_t like the offset parameter of searchModules and getModuleDetails.
  int32_t limit = 0;
  int32_t currentOffset = 0;
  int32_t nextOffset = 0;
  int32_t prevOffset = 0;
  std::string nextUrl;
  std::string prevUrl;
};

// Views of the parsed search answer (json::Parsed): a search lists a hundred of these.
struct CorvaneModule {
  // These views do not own their text: keep the json::Parsed value alive while reading them, and
  // copy into std::string whatever must last longer.
  std::string_view id;
  std::string_view owner;
  // The underscore is there because namespace is a C++ keyword; the binding below still reads the
  // key "namespace".
  std::string_view namespace_;
  std::string_view name;
  std::string_view version;
  std::string_view provider;
  std::string_view description;
  std::string_view source;
  std::string_view tag;
  json::Time publishedAt;
  int64_t downloads = 0;
  bool verified = false;
};

// A mixed record: meta owns its strings while the entries of modules are views, so the record as a
// whole falls under the same lifetime rule as CorvaneModule.
struct CorvaneModules {
  CorvaneModulesMeta meta;
  std::vector<CorvaneModule> modules;
};

// ---- v1 module version: modules/%s?offset=0

struct ModuleInput {
  std::string name;
  std::string type;
  std::string description;
  // A json::Value instead of a string, so the record does not commit to one JSON type for a
  // default; check what it holds before use. The underscore avoids the keyword default.
  json::Value default_;
  bool required = false;
};

struct ModuleOutput {
  std::string name;
  std::string description;
};

struct ModuleDependency {
  std::string name;
  std::string source;
  std::string version;
};

struct ModuleProviderDependency {
  std::string name;
  std::string namespace_;
  std::string source;
  std::string version;
};

struct ModuleResource {
  std::string name;
  std::string type;
};

// One shape serves the root module, the submodules and the examples. It holds no parts of its own,
// so a submodule is found in the flat list of CorvaneModuleVersionDetails, not inside another
// part.
struct ModulePart {
  std::string path;
  std::string name;
  std::string readme;
  bool empty = false;
  std::vector<ModuleInput> inputs;
  std::vector<ModuleOutput> outputs;
  std::vector<ModuleDependency> dependencies;
  std::vector<ModuleProviderDependency> providerDependencies;
  std::vector<ModuleResource> resources;
};

// Owns its text, unlike CorvaneModule, so getModuleDetails can decode it with json::decodeRecord
// and hand it on after the answer's body is gone.
struct CorvaneModuleVersionDetails {
  std::string id;
  std::string owner;
  std::string namespace_;
  std::string name;
  std::string version;
  std::string provider;
  std::string providerLogoUrl;
  std::string description;
  std::string source;
  std::string tag;
  json::Time publishedAt;
  int64_t downloads = 0;
  bool verified = false;
  ModulePart root;
  std::vector<ModulePart> submodules;
  std::vector<ModulePart> examples;
  std::vector<std::string> providers;
  std::vector<std::string> versions;
  // Left as a json::Value with no record describing its shape, so a reader must inspect it before
  // taking anything out.
  json::Value deprecation;
};

}  // namespace registry

// ---- Field bindings: each record's JSON keys, stated once.

#define F(key, member) json::field(key, &R::member)

// F expands to &R::member, and R is declared inside the struct that REGISTRY_FIELDS opens, so F
// belongs in its argument list. Keys are snake_case and members camelCase: current_offset fills
// currentOffset.
REGISTRY_FIELDS(CorvaneModulesMeta, F("limit", limit), F("current_offset", currentOffset),
                F("next_offset", nextOffset), F("prev_offset", prevOffset), F("next_url", nextUrl),
                F("prev_url", prevUrl));
REGISTRY_FIELDS(CorvaneModule, F("id", id), F("owner", owner), F("namespace", namespace_), F("name", name),
                F("version", version), F("provider", provider), F("description", description),
                F("source", source), F("tag", tag), F("published_at", publishedAt), F("downloads", downloads),
                F("verified", verified));
// A specialisation must be declared before its first use, so it stays in this header beside the
// record.
template <>
inline constexpr bool json::viewsDocument<registry::CorvaneModule> = true;
// The list is marked too, because its modules vector carries the views.
template <>
inline constexpr bool json::viewsDocument<registry::CorvaneModules> = true;
REGISTRY_FIELDS(CorvaneModules, F("meta", meta), F("modules", modules));

REGISTRY_FIELDS(ModuleInput, F("name", name), F("type", type), F("description", description),
                F("default", default_), F("required", required));
REGISTRY_FIELDS(ModuleOutput, F("name", name), F("description", description));
REGISTRY_FIELDS(ModuleDependency, F("name", name), F("source", source), F("version", version));
REGISTRY_FIELDS(ModuleProviderDependency, F("name", name), F("namespace", namespace_), F("source", source),
                F("version", version));
REGISTRY_FIELDS(ModuleResource, F("name", name), F("type", type));
REGISTRY_FIELDS(ModulePart, F("path", path), F("name", name), F("readme", readme), F("empty", empty),
                F("inputs", inputs), F("outputs", outputs), F("dependencies", dependencies),
                F("provider_dependencies", providerDependencies), F("resources", resources));
REGISTRY_FIELDS(CorvaneModuleVersionDetails, F("id", id), F("owner", owner), F("namespace", namespace_),
                F("name", name), F("version", version), F("provider", provider),
                F("provider_logo_url", providerLogoUrl), F("description", description), F("source", source),
                F("tag", tag), F("published_at", publishedAt), F("downloads", downloads),
                F("verified", verified), F("root", root), F("submodules", submodules),
                F("examples", examples), F("providers", providers), F("versions", versions),
                F("deprecation", deprecation));

#undef F
