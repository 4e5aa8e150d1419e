/*
 * Builds the JSON counterparts of the text listings, each function returning one complete object
 * as a string. A json::Writer appends to a local string through chained calls, in which a key
 * comes directly before its value and every begin needs its matching end. Fields appear in the
 * order of the calls. Module times go through the same formatter as the text listing, so both show
 * the same value.
 */
#include "render/structured_content.h"

#include "json/writer.h"

namespace render {

std::string providerDocListJson(const ListedProvider& provider, std::string_view dataType,
                                const std::vector<ListedDoc>& docs, const std::string* overview) {
  std::string out;
  json::Writer writer(out);
  writer.beginObject()
      .key("provider")
      .beginObject()
      .key("namespace")
      .string(provider.namespace_)
      .key("name")
      .string(provider.name)
      .key("version")
      .string(provider.version)
      .endObject()
      .key("category")
      .string(dataType)
      .key("documents")
      .beginArray();
  // Documents keep the order of `docs`. Their fields are views, so the records they were listed
  // from must still be alive here.
  for (const ListedDoc& doc : docs) {
    writer.beginObject()
        .key("providerDocID")
        .string(doc.id)
        .key("title")
        .string(doc.title)
        .key("category")
        .string(doc.category)
        .endObject();
  }
  writer.endArray();
  // A null pointer leaves the "overview" key out altogether, while an empty text is still written
  // as an empty string. The array has to be closed first, or the key would land inside it.
  if (overview != nullptr) writer.key("overview").string(*overview);
  writer.endObject();
  return out;
}

std::string providerDocJson(const registry::ProviderResourceData& doc) {
  const registry::ProviderResourceAttributes& attributes = doc.attributes;
  std::string out;
  // The unnamed writer lives until the end of this whole chained statement, which is as long as it
  // is needed. The nested attributes are written at the same level as the ID, giving one flat
  // object.
  json::Writer(out)
      .beginObject()
      .key("providerDocID")
      .string(doc.id)
      .key("title")
      .string(attributes.title)
      .key("category")
      .string(attributes.category)
      .key("subcategory")
      .string(attributes.subcategory)
      .key("slug")
      .string(attributes.slug)
      .key("path")
      .string(attributes.path)
      .key("language")
      .string(attributes.language)
      .key("truncated")
      .boolean(attributes.truncated)
      .key("content")
      .string(attributes.content)
      .endObject();
  return out;
}

std::string moduleSearchJson(std::string_view query,
                             const std::vector<const registry::CorvaneModule*>& ranked,
                             const ZoneNamer& zoneName) {
  std::string out;
  json::Writer writer(out);
  writer.beginObject().key("query").string(query).key("modules").beginArray();
  // Modules are written in the order given, so passing the result of rankModules makes this match
  // the text listing. The records pointed to must still exist.
  for (const registry::CorvaneModule* module : ranked) {
    // Downloads are written as a double, which represents whole numbers exactly up to 2^53.
    writer.beginObject()
        .key("moduleID")
        .string(module->id)
        .key("namespace")
        .string(module->namespace_)
        .key("name")
        .string(module->name)
        .key("provider")
        .string(module->provider)
        .key("version")
        .string(module->version)
        .key("description")
        .string(module->description)
        .key("downloads")
        .number(static_cast<double>(module->downloads))
        .key("verified")
        .boolean(module->verified)
        .key("published")
        .string(formatModuleTime(module->publishedAt, zoneName))
        .endObject();
  }
  writer.endArray().endObject();
  return out;
}

std::string moduleDetailsJson(const registry::CorvaneModuleVersionDetails& module) {
  std::string out;
  json::Writer writer(out);
  writer.beginObject()
      .key("moduleID")
      .string(module.id)
      .key("namespace")
      .string(module.namespace_)
      .key("name")
      .string(module.name)
      .key("provider")
      .string(module.provider)
      .key("version")
      .string(module.version)
      .key("description")
      .string(module.description)
      .key("source")
      .string(module.source)
      .key("inputs")
      .beginArray();
  // The default is written as a JSON value and keeps its type: the number 3 and the string "3"
  // stay distinct here, though both read as 3 in the markdown table.
  for (const registry::ModuleInput& input : module.root.inputs) {
    writer.beginObject()
        .key("name")
        .string(input.name)
        .key("type")
        .string(input.type)
        .key("description")
        .string(input.description)
        .key("default")
        .value(input.default_)
        .key("required")
        .boolean(input.required)
        .endObject();
  }
  // The arrays are written even when they have no elements, so the keys are present in each
  // result, whereas the markdown page drops empty sections.
  writer.endArray().key("outputs").beginArray();
  for (const registry::ModuleOutput& output : module.root.outputs) {
    writer.beginObject()
        .key("name")
        .string(output.name)
        .key("description")
        .string(output.description)
        .endObject();
  }
  writer.endArray().key("providerDependencies").beginArray();
  for (const registry::ModuleProviderDependency& dependency : module.root.providerDependencies) {
    writer.beginObject()
        .key("name")
        .string(dependency.name)
        .key("namespace")
        .string(dependency.namespace_)
        .key("source")
        .string(dependency.source)
        .key("version")
        .string(dependency.version)
        .endObject();
  }
  writer.endArray().key("examples").beginArray();
  // Examples hang off the module itself, not its root part as the three lists above do. An empty
  // readme is written as an empty string.
  for (const registry::ModulePart& example : module.examples) {
    writer.beginObject().key("name").string(example.name).key("readme").string(example.readme).endObject();
  }
  writer.endArray().endObject();
  return out;
}

}  // namespace render
