/*
 * Turns module records into the two texts shown to a reader: a ranked search listing and the
 * markdown page of one module version. A search first orders pointers to the records by downloads,
 * then writes a header, a legend and one entry per module. The details page writes its heading
 * block and then hands the inputs, outputs, provider dependencies and examples to separate section
 * helpers. All of them append to the caller's string and keep what it already holds.
 */
#include "render/module_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>

#include "render/value_text.h"

namespace render {

namespace {

constexpr std::string_view kModulesLegend =
    "- moduleID: The module ID (format: namespace/name/provider-name/module-version)\n"
    "- Name: The name of the module\n"
    "- Description: A short description of the module\n"
    "- Downloads: The total number of times the module has been downloaded\n"
    "- Verified: Verification status of the module\n"
    "- Published: The date and time when the module was published\n";
constexpr std::string_view kModuleURIBase = "registry://modules";

// Plain appends: a search lists a hundred of these, and formatting them took most of its time.
void appendModuleEntry(std::string& out, const registry::CorvaneModule& module, const ZoneNamer& zoneName) {
  char downloads[24];
  // 24 characters hold any 64-bit integer, which needs at most 20 with its sign, so the error code
  // can be ignored.
  auto [end, ec] = std::to_chars(downloads, downloads + sizeof downloads, module.downloads);
  (void)ec;
  out.append("- moduleID: ").append(module.id);
  out.append("\n- Name: ").append(module.name);
  out.append("\n- Description: ").append(module.description);
  // std::to_chars writes no terminating null, so the digits are appended as the range up to `end`,
  // not as a C string.
  out.append("\n- Downloads: ").append(downloads, end);
  out.append("\n- Verified: ").append(module.verified ? "true" : "false");
  out.append("\n- Published: ");
  appendModuleTime(out, module.publishedAt, zoneName);
  out.append("\n---\n\n");
}

void appendInputsSection(std::string& out, const std::vector<registry::ModuleInput>& inputs) {
  // An empty list leaves no trace, not even the heading. The other section helpers do the same, so
  // the details page can call them all unconditionally.
  if (inputs.empty()) return;
  out.append("### Inputs\n\n| Name | Type | Description | Default | Required |\n|---|---|---|---|---|\n");
  for (const registry::ModuleInput& input : inputs) {
    fmt::format_to(std::back_inserter(out), "| {} | {} | {} | `", input.name, input.type, input.description);
    // The default sits between the backticks opened above and closed below; a null default shows
    // as `<nil>`.
    appendValueText(out, input.default_);
    fmt::format_to(std::back_inserter(out), "` | {} |\n", input.required);
  }
  out.append("\n");
}

void appendOutputsSection(std::string& out, const std::vector<registry::ModuleOutput>& outputs) {
  if (outputs.empty()) return;
  out.append("### Outputs\n\n| Name | Description |\n|---|---|\n");
  for (const registry::ModuleOutput& output : outputs) {
    fmt::format_to(std::back_inserter(out), "| {} | {} |\n", output.name, output.description);
  }
  out.append("\n");
}

void appendProviderDependenciesSection(std::string& out,
                                       const std::vector<registry::ModuleProviderDependency>& dependencies) {
  if (dependencies.empty()) return;
  out.append("### Provider Dependencies\n\n| Name | Namespace | Source | Version |\n|---|---|---|---|\n");
  for (const registry::ModuleProviderDependency& dependency : dependencies) {
    fmt::format_to(std::back_inserter(out), "| {} | {} | {} | {} |\n", dependency.name, dependency.namespace_,
                   dependency.source, dependency.version);
  }
  out.append("\n");
}

void appendExamplesSection(std::string& out, const std::vector<registry::ModulePart>& examples) {
  if (examples.empty()) return;
  out.append("### Examples\n\n");
  for (const registry::ModulePart& example : examples) {
    fmt::format_to(std::back_inserter(out), "#### {}\n\n", example.name);
    // An example without a readme still gets its heading.
    if (!example.readme.empty()) out.append("**Readme:**\n\n").append(example.readme).append("\n\n");
  }
  out.append("\n");
}

}  // namespace

// The result points into `modules`, so that vector must outlive it and must not be resized or
// reordered while the pointers are in use.
std::vector<const registry::CorvaneModule*> rankModules(const std::vector<registry::CorvaneModule>& modules) {
  // Sorted as pointers: std::sort makes the same moves either way, so ties end up where sorting the
  // records themselves would put them.
  std::vector<const registry::CorvaneModule*> ranked;
  ranked.reserve(modules.size());
  for (const registry::CorvaneModule& module : modules) ranked.push_back(&module);
  // The comparison is strict, as std::sort requires: with >= two modules of equal downloads would
  // each come before the other, which is undefined behaviour.
  std::sort(ranked.begin(), ranked.end(),
            [](const registry::CorvaneModule* a, const registry::CorvaneModule* b) {
              return a->downloads > b->downloads;
            });
  return ranked;
}

void renderModuleSearch(std::string& out, const std::vector<registry::CorvaneModule>& modules,
                        std::string_view query, const ZoneNamer& zoneName) {
  renderRankedModuleSearch(out, rankModules(modules), query, zoneName);
}

void renderRankedModuleSearch(std::string& out, const std::vector<const registry::CorvaneModule*>& ranked,
                              std::string_view query, const ZoneNamer& zoneName) {
  // An estimate to avoid regrowing the string, not a limit: 100 modules reserve 512 + 32000 bytes
  // beyond the present size.
  out.reserve(out.size() + 512 + ranked.size() * 320);
  fmt::format_to(std::back_inserter(out),
                 "Available Corvane Modules (top matches) for {}\n\n Each result includes:\n", query);
  out.append(kModulesLegend).append("\n\n---\n\n");
  // The order of `ranked` is kept as given; nothing is sorted here, and no pointer may be null.
  for (const registry::CorvaneModule* module : ranked) appendModuleEntry(out, *module, zoneName);
}

void renderModuleDetails(std::string& out, const registry::CorvaneModuleVersionDetails& module) {
  out.reserve(out.size() + 1024 + module.root.inputs.size() * 160);
  fmt::format_to(std::back_inserter(out),
                 "# {}/{}/{}\n\n**Description:** {}\n\n**Module Version:** {}\n\n**Namespace:** {}\n\n"
                 "**Source:** {}\n\n",
                 kModuleURIBase, module.namespace_, module.name, module.description, module.version,
                 module.namespace_, module.source);
  // Each section ends with its own blank line, so leaving one out does not disturb the spacing of
  // the next.
  appendInputsSection(out, module.root.inputs);
  appendOutputsSection(out, module.root.outputs);
  appendProviderDependenciesSection(out, module.root.providerDependencies);
  appendExamplesSection(out, module.examples);
}

}  // namespace render
