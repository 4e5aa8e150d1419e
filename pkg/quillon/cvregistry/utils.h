// Registry routines shared by the tools, resources and resource templates.
#pragma once

#include <fmt/format.h>

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/limits.h"
#include "common/result.h"
#include "json/decode.h"
#include "json/value.h"
#include "log/logged_error.h"
#include "log/logger.h"
#include "pkg/quillon/cvregistry/records.h"  // Page<E> and the records
#include "pkg/quillon/cvregistry/registry_client.h"
#include "pkg/quillon/cvregistry/url_parts.h"  // RegistryPath, Segment, QueryValue, escapePathSegment

namespace cvregistry {

// ---- Registry calls: one request, the paged v2 walk, and the uniform log-and-wrap of failures

using logging::logAndReturnError;

// Sends one request to base/apiVersion/path and returns the body of a 200 answer. Any other
// status fails with "error: " and the status line ("error: 404 Not Found"). Failures are returned
// as they are, unlogged: callers wrap them with logAndReturnError. The HTTP layer bounds the
// request by the current call's deadline and cancellation and the body by
// limits::kMaxRegistryAnswerBytes (http::Client::send).
Result<std::string> sendRegistryCall(RegistryClient& client, std::string_view method, std::string_view path,
                                     logging::Logger& logger, std::string_view apiVersion = "v1");

// The same for a path built with its values escaped; a path whose value was refused fails with
// that refusal, and nothing is sent or logged.
Result<std::string> sendRegistryCall(RegistryClient& client, std::string_view method,
                                     const RegistryPath& path, logging::Logger& logger,
                                     std::string_view apiVersion = "v1");

// The texts a paged listing fails with when it does not end in time (after the page context).
inline constexpr std::string_view kTooManyPages = "registry listing did not end within 1000 pages";
inline constexpr std::string_view kListingTooLarge = "registry listing larger than 64 MiB";
static_assert(limits::kMaxRegistryPages == 1000, "kTooManyPages names the limit");
static_assert(limits::kMaxRegistryAnswerBytes == std::size_t{64} << 20, "kListingTooLarge names the limit");

// Walks a v2 listing page by page (page[number] 1, 2, …) until a page holds no element, and
// returns every element in order. `path` must already hold a query string. At most
// limits::kMaxRegistryPages requests are made, and the page answers held may add up to
// limits::kMaxRegistryAnswerBytes: a listing that goes on past either fails, with
// "calling paginated registry API (page N): " and kTooManyPages or kListingTooLarge.
template <class E>
Result<std::vector<E>> sendPaginatedRegistryCall(RegistryClient& client, std::string_view path,
                                                 logging::Logger& logger) {
  std::vector<E> elements;
  size_t heldBytes = 0;
  for (int page = 1;; ++page) {
    auto pageContext = [&] { return fmt::format("calling paginated registry API (page {})", page); };
    Result<std::string> body =
        sendRegistryCall(client, "GET", fmt::format("{}&page[number]={}", path, page), logger, "v2");
    if (!body) return logAndReturnError(&logger, pageContext(), body.error());
    heldBytes += body->size();
    if (heldBytes > limits::kMaxRegistryAnswerBytes) {
      return logAndReturnError(&logger, pageContext(), makeError(std::string(kListingTooLarge)));
    }
    Result<Page<E>> decoded = json::decodeRecord<Page<E>>(*body);
    if (!decoded)
      return logAndReturnError(&logger, fmt::format("unmarshalling page {}", page), decoded.error());
    if (decoded->data.empty()) return elements;
    if (page == limits::kMaxRegistryPages) {
      return logAndReturnError(&logger, pageContext(), makeError(std::string(kTooManyPages)));
    }
    elements.insert(elements.end(), std::make_move_iterator(decoded->data.begin()),
                    std::make_move_iterator(decoded->data.end()));
  }
}

// The same for a path built with its values escaped; a refused value fails as page 1 would.
template <class E>
Result<std::vector<E>> sendPaginatedRegistryCall(RegistryClient& client, const RegistryPath& path,
                                                 logging::Logger& logger) {
  if (!path.ok()) return logAndReturnError(&logger, "calling paginated registry API (page 1)", path.error());
  return sendPaginatedRegistryCall<E>(client, std::string_view(path.text()), logger);
}

// ---- Provider lookups

// Tried when a call names no namespace, and when the named one does not hold the provider.
inline constexpr std::string_view kFallbackNamespace = "quillon";

struct ProviderCoordinates {
  std::string namespace_;
  std::string name;
  std::string version;
};

// The provider as a tool call names it: "providerName" and "providerNamespace" ("" when absent or
// not strings) and the text of "providerVersion" whatever its type ("" when absent).
struct ProviderRequest {
  std::string_view name;
  std::string_view namespace_;
  std::string_view version;
};

// The provider a tool call names, with the latest version looked up when no exact version is
// given and the fallback namespace tried when the first lookup finds nothing. `guidance` ends the
// provider-not-found error.
Result<ProviderCoordinates> resolveProviderDetails(const ProviderRequest& request, RegistryClient& client,
                                                   std::string_view guidance, logging::Logger& logger);

// Whole-text match of ^v?(\d+\.\d+\.\d+(-[a-zA-Z0-9]+)?)$ (ASCII digits and letters only).
bool isValidProviderVersionFormat(std::string_view version);

// The provider's latest version number as the v1 registry reports it (may be empty).
Result<std::string> GetLatestProviderVersion(RegistryClient& client, std::string_view namespace_,
                                             std::string_view name, logging::Logger& logger);

// The registry's identifier of the provider version whose number is exactly `version`.
Result<std::string> GetProviderVersionID(RegistryClient& client, std::string_view namespace_,
                                         std::string_view name, std::string_view version,
                                         logging::Logger& logger);

// The contents of the version's overview documents joined with nothing between ("" when none).
Result<std::string> GetProviderOverviewDocs(RegistryClient& client, std::string_view providerVersionID,
                                            logging::Logger& logger);

// One document's content (markdown), as the registry holds it.
Result<std::string> GetProviderResouceDocs(RegistryClient& client, std::string_view providerDocID,
                                           logging::Logger& logger);

// ---- Provider documentation listing

// "guides", "functions" and "overview" are listed through the v2 API; every other type through v1.
bool isV2ProviderDataType(std::string_view dataType);

// Literal, case-sensitive substring test.
bool containsSlug(std::string_view candidate, std::string_view serviceSlug);

void appendProviderDocsHeader(std::string& out, std::string_view dataType, std::string_view namespace_,
                              std::string_view name, std::string_view version);
void appendProviderDocBlock(std::string& out, std::string_view id, std::string_view title,
                            std::string_view category);

// Appends a block for each "cvl" document of category `dataType` whose slug, or the provider name
// joined to it with "_", contains `serviceSlug`, in index order; returns how many were appended.
size_t appendMatchingProviderDocs(std::string& out, const std::vector<ProviderDoc>& docs,
                                  std::string_view providerName, std::string_view dataType,
                                  std::string_view serviceSlug);

// The v2 listing of one document category (all pages, no slug filter), or the overview text.
Result<std::string> GetProviderDocsV2(RegistryClient& client, std::string_view providerName,
                                      std::string_view providerNamespace, std::string_view providerVersion,
                                      std::string_view dataType, logging::Logger& logger);

// ---- Provider resources

// Begins every provider resource URI.
inline constexpr std::string_view kProviderURIBase = "registry://providers";

// Pieces 0, 2 and 4 of registry://providers/NAMESPACE/name/NAME/version/VERSION, with their %XX
// escapes decoded (a URI's escapes stand for the bytes they encode; the request paths encode
// them again); a missing piece is empty.
ProviderCoordinates ExtractProviderNameAndVersion(std::string_view uri);

struct ProviderEntry {
  std::string name;
  std::string namespace_;
};

// The providers of one tier ("official", "partner") on the first page of the v2 listing.
Result<std::vector<ProviderEntry>> GetProviderList(RegistryClient& client, std::string_view tier,
                                                   logging::Logger& logger);

// ---- Modules

// "2006-01-02 15:04:05.999999999 -0700 MST": the fraction only when not zero, zone name "UTC" for
// a "Z" time, the local zone's abbreviation when the offset is the local one at that instant,
// otherwise the offset again. The zero time prints as 0001-01-01 00:00:00 +0000 UTC.
std::string formatModuleTime(const json::Time& time);

// Appends a value's plain text form: <nil>, bare strings, true/false, shortest-digit numbers
// (exponent form outside 1e-4 … 1e6), [a b] for arrays, map[a:x b:2] with sorted keys.
void appendValueText(std::string& out, const json::Value& value);

// The body of the v1 module search ("modules/search?q='QUERY'&offset=N", the query escaped as a
// query value), or of the plain listing "modules?offset=N" when `query` is empty.
Result<std::string> searchModules(RegistryClient& client, std::string_view query, int32_t offset,
                                  logging::Logger& logger);

// The search answer as text: header, legend, then six lines per module, most downloaded first.
// Fails when the body does not decode or lists no module.
Result<std::string> UnmarshalCVModulePlural(std::string_view body, std::string_view query);

// The body of the v1 lookup "modules/ID?offset=N"; the ID's four parts are escaped one by one,
// the slashes between them kept.
Result<std::string> GetModuleDetails(RegistryClient& client, std::string_view moduleID, int32_t offset,
                                     logging::Logger& logger);

// One module version as markdown: heading, description, version, namespace, source, then the
// inputs, outputs, provider dependencies and examples sections that are not empty.
Result<std::string> UnmarshalModuleSingular(std::string_view body);

}  // namespace cvregistry
