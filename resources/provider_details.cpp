/*
 * Serves a provider's overview document as a resource addressed by namespace, name and version,
 * and offers version completions for that address. A read resolves the version, looks up that
 * version's ID and fetches the overview with it; each step needs the previous one's result, and
 * the first failure ends the read. Completion takes the provider's version list and sorts it
 * newest first. The registry API and logger are held by reference throughout, so both must outlive
 * the registered template.
 */
#include "resources/provider_details.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "log/logged_error.h"
#include "mcp/tool_binding.h"
#include "registry/provider_resolution.h"
#include "resources/provider_uri.h"

namespace resources {

namespace {

constexpr std::string_view kTemplateName = "Provider details";
constexpr std::string_view kTemplateTitle = "Provider overview by version";
constexpr std::string_view kTemplateDescription = "Describes details for a Corvane provider";
// Announced as what every read answers with.
constexpr std::string_view kTemplateMimeType = "text/markdown";
constexpr std::string_view kContentsMimeType = "text/markdown";
// Used as a fmt format string, so it must keep exactly one placeholder, filled with the argument's
// name.
constexpr std::string_view kUnknownArgument =
    "unknown argument '{}' of the provider template: expected namespace, name or version";
constexpr std::string_view kContextRequired =
    "completing version needs namespace and name in context.arguments";

using logging::logAndReturnError;

}  // namespace

// `provider` is taken by value: the coroutine owns its copy across suspensions and can overwrite
// the version without affecting the caller. `call`, `api` and `logger` are references and must
// stay valid until it finishes.
Async<Result<std::string>> providerDetails(const calls::Call& call, const registry::RegistryApi& api,
                                           registry::ProviderCoordinates provider, logging::Logger& logger) {
  logger.debug(call, "Extracted namespace: {}, name: {}, version: {}", provider.namespace_, provider.name,
               provider.version);

  // An empty version, "latest" and a malformed one are all replaced by the latest version. A
  // well-formed version is kept, even if the registry turns out not to list it.
  if (provider.version.empty() || provider.version == "latest" ||
      !registry::isValidProviderVersionFormat(provider.version)) {
    Result<std::string> latest =
        co_await api.getLatestProviderVersion(call, provider.namespace_, provider.name);
    if (!latest) {
      co_return registry::logLookupFailure(
          call, logger,
          fmt::format("Provider Resource: error getting {}/{} latest provider version", provider.namespace_,
                      provider.name),
          latest.error());
    }
    provider.version = std::move(*latest);
  }

  // Built after the version is settled, so the log shows the version really looked up. The URI is
  // used only for logging; the lookups take the separate parts.
  const std::string versionUri = providerVersionUri(provider.namespace_, provider.name, provider.version);
  logger.debug(call, "Provider resource template - providerVersionUri: {}", versionUri);

  Result<std::string> versionID =
      co_await api.getProviderVersionID(call, provider.namespace_, provider.name, provider.version);
  // Logged before the outcome is known, so a failed lookup shows an empty ID.
  logger.debug(
      call, "Provider resource template - Provider version id providerVersionID: {}, providerVersionUri: {}",
      versionID ? *versionID : std::string(), versionUri);
  if (!versionID) {
    // A provider the registry does not have, or a version it does not list (missing already).
    co_return registry::logLookupFailure(call, logger, "getting provider details", versionID.error());
  }

  Result<std::string> overview = co_await api.getProviderOverviewDocs(call, *versionID);
  logger.debug(call, "Provider resource template - Provider docs providerVersionID: {}", *versionID);
  if (!overview) co_return logAndReturnError(&logger, call, "getting provider details", overview.error());
  co_return overview;
}

namespace {

// The numbers of "x.y.z[-label]" (a leading "v" allowed), nothing for any other text.
std::optional<std::array<long, 3>> versionNumbers(std::string_view version, std::string_view& label) {
  if (version.starts_with('v')) version.remove_prefix(1);
  std::array<long, 3> numbers{};
  for (size_t i = 0; i < numbers.size(); ++i) {
    // Reading stops at the first character that is not part of the number, and what remains must
    // then begin with a dot, or after the third number with a label. Text without a number, or one
    // too large for long, is rejected.
    auto [end, ec] = std::from_chars(version.data(), version.data() + version.size(), numbers[i]);
    if (ec != std::errc() || end == version.data()) return std::nullopt;
    version.remove_prefix(static_cast<size_t>(end - version.data()));
    if (i + 1 < numbers.size()) {
      if (!version.starts_with('.')) return std::nullopt;
      version.remove_prefix(1);
    }
  }
  if (!version.empty() && !version.starts_with('-')) return std::nullopt;
  label = version;
  return numbers;
}

// Newest first: by number, a release before its pre-releases; texts that are no version number
// after every version, in their own order.
bool newerVersion(std::string_view a, std::string_view b) {
  std::string_view labelA, labelB;
  auto numbersA = versionNumbers(a, labelA);
  auto numbersB = versionNumbers(b, labelB);
  // If neither text is a version the answer is false both ways round, which makes them equivalent
  // and lets a stable sort keep their order.
  if (!numbersA || !numbersB) return numbersA.has_value() && !numbersB.has_value();
  // Arrays compare element by element as numbers, so 1.10.0 comes before 1.9.0, which a text
  // comparison would reverse.
  if (*numbersA != *numbersB) return *numbersA > *numbersB;
  // With equal numbers, the one without a label is the release and goes first: 2.0.0 before
  // 2.0.0-rc1. Two labels compare as text in descending order, so "-rc1" precedes "-beta1".
  if (labelA.empty() != labelB.empty()) return labelA.empty();
  return labelA > labelB;
}

// The template's version argument from the provider's version list, given its namespace and name.
mcp::CompletionHandler providerVersionCompletion(const registry::RegistryApi& api) {
  // The coroutine reaches `api` through the closure, not through a copy in its own frame, so the
  // handler object must stay alive until a started completion finishes.
  return [&api](const mcp::RequestContext& context,
                const mcp::CompletionRequest& request) -> Async<mcp::RpcResult<std::vector<std::string>>> {
    auto invalid = [](std::string text) {
      return mcp::RpcError{mcp::code::kInvalidParams, makeError(std::move(text))};
    };
    // Any namespace or name may be typed: there is no list of them to offer.
    if (request.argument == "namespace" || request.argument == "name") co_return std::vector<std::string>{};
    if (request.argument != "version") {
      co_return invalid(fmt::format(kUnknownArgument, request.argument));
    }
    const std::string* namespace_ = json::stringMember(request.context, "namespace");
    const std::string* name = json::stringMember(request.context, "name");
    // Empty values count as missing, so the registry is not asked about a provider without a full
    // name.
    if (namespace_ == nullptr || name == nullptr || namespace_->empty() || name->empty()) {
      co_return invalid(std::string(kContextRequired));
    }
    Result<std::vector<std::string>> versions =
        co_await api.getProviderVersions(*context.call, *namespace_, *name);
    // A provider the registry does not know has no version to offer.
    if (!versions && registry::registryAnsweredNotFound(versions.error()))
      co_return std::vector<std::string>{};
    // Checked after the not-found case, so only other failures reach the client as an internal
    // error.
    if (!versions) co_return mcp::RpcError{mcp::code::kInternalError, std::move(versions).error()};
    // The stable sort matters for texts that are not version numbers: they compare as equivalent
    // and so keep the registry's order at the end of the list.
    std::stable_sort(versions->begin(), versions->end(),
                     [](const std::string& a, const std::string& b) { return newerVersion(a, b); });
    co_return std::move(*versions);
  };
}

}  // namespace

mcp::TemplateEntry providerResourceTemplate(const registry::RegistryApi& api, std::string uriTemplate,
                                            std::string name, logging::Logger& logger) {
  using Vars = registry::ProviderCoordinates;
  mcp::ResourceTemplate resourceTemplate{.uriTemplate = std::move(uriTemplate),
                                         .name = std::move(name),
                                         .description = std::string(kTemplateDescription),
                                         .mimeType = std::string(kTemplateMimeType),
                                         .title = std::string(kTemplateTitle)};
  // The closure holds references to the API and logger, not copies. It returns a single text item
  // that carries the URI as requested, even when the version was replaced by the latest.
  auto read = [&api, &logger](const calls::Call& call, const Vars& provider,
                              const std::string& uri) -> Async<Result<std::vector<mcp::ResourceTextItem>>> {
    logger.debug(call, "Provider resource template - resourceURI: {}", uri);
    Result<std::string> markdown = co_await providerDetails(call, api, provider, logger);
    if (!markdown) {
      co_return logAndReturnError(&logger, call, "Provider Resource: error getting provider details",
                                  markdown.error());
    }
    co_return std::vector<mcp::ResourceTextItem>{
        {.uri = uri, .mimeType = std::string(kContentsMimeType), .text = std::move(*markdown)}};
  };
  // These names tie the URI template's variables to the fields of the coordinates. They must match
  // the placeholders in the template and the argument names the completion handler checks.
  mcp::TemplateEntry entry = mcp::bindTemplate<Vars>(
      std::move(resourceTemplate),
      {{"namespace", &Vars::namespace_}, {"name", &Vars::name}, {"version", &Vars::version}},
      std::move(read));
  entry.completion = providerVersionCompletion(api);
  return entry;
}

void registerResourceTemplates(mcp::ProtocolServer& server, const registry::RegistryApi& api,
                               logging::Logger& logger) {
  // Passing the placeholders as values to the function that builds version URIs gives the template
  // the same shape as those URIs, so the two cannot drift apart.
  server.registerTemplate(providerResourceTemplate(
      api, providerVersionUri("{namespace}", "{name}", "{version}"), std::string(kTemplateName), logger));
}

}  // namespace resources
