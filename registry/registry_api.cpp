#include "registry/registry_api.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include "common/call_limits.h"
#include "httpclient/redacted_url.h"

namespace registry {

using logging::logAndReturnError;

namespace {

// Decodes a fetched body; a failed request stays the outer failure.
template <class T>
RegistryRead<T> decodeAnswer(Result<std::string> body) {
  if (!body) return std::move(body).error();
  return json::decodeRecordConsuming<T>(std::move(*body));
}

}  // namespace

bool isV2ProviderDataType(std::string_view dataType) {
  return dataType == "guides" || dataType == "functions" || dataType == "overview";
}

RegistryApi::RegistryApi(std::string baseUrl, http::HttpSender& sender, logging::Logger& logger)
    : baseUrl_(std::move(baseUrl)), sender_(sender), logger_(logger) {
  while (!baseUrl_.empty() && baseUrl_.back() == '/') baseUrl_.pop_back();
  shownBaseUrl_ = http::redactedUrl(baseUrl_);
}

// ---- Requests

Result<std::string> RegistryApi::sendRegistryCall(std::string_view method, std::string_view path,
                                                  std::string_view apiVersion) const {
  std::string url = fmt::format("{}/{}/{}", baseUrl_, apiVersion, path);
  logger_.debug("Requested URL: {}/{}/{}", shownBaseUrl_, apiVersion, path);
  Result<http::Response> response = sender_.send(method, url);
  if (!response) return std::move(response).error();
  if (response->statusCode != 200) return makeError(fmt::format("error: {}", response->status));
  logger_.debug("Response status: {}", response->status);
  logger_.trace("Response body: {}", response->body);
  return std::move(response->body);
}

Result<std::string> RegistryApi::sendRegistryCall(std::string_view method, const RegistryPath& path,
                                                  std::string_view apiVersion) const {
  if (!path.ok()) return path.error();
  return sendRegistryCall(method, std::string_view(path.text()), apiVersion);
}

// ---- Providers

Result<std::string> RegistryApi::getLatestProviderVersion(std::string_view namespace_,
                                                          std::string_view name) const {
  Result<std::string> body =
      sendRegistryCall("GET", RegistryPath("providers/", Segment{namespace_}, "/", Segment{name}));
  if (!body) return logAndReturnError(&logger_, "latest provider version API request", body.error());
  Result<ProviderVersionLatest> latest = json::decodeRecord<ProviderVersionLatest>(*body);
  if (!latest) return logAndReturnError(&logger_, "provider versions request unmarshalling", latest.error());
  logger_.debug("Fetched latest provider version: {}", latest->version);
  return std::move(latest->version);
}

Result<std::string> RegistryApi::getProviderVersionID(std::string_view namespace_, std::string_view name,
                                                      std::string_view version) const {
  Result<std::string> body = sendRegistryCall(
      "GET",
      RegistryPath("providers/", Segment{namespace_}, "/", Segment{name}, "?include=provider-versions"),
      "v2");
  if (!body) return logAndReturnError(&logger_, "provider version ID request", body.error());
  Result<ProviderVersionList> versions = json::decodeRecord<ProviderVersionList>(*body);
  if (!versions) {
    return logAndReturnError(&logger_, "provider version ID request unmarshalling", versions.error());
  }
  for (ProviderVersionIncluded& entry : versions->included) {
    if (entry.attributes.version == version) return std::move(entry.id);
  }
  return makeError(fmt::format("provider version {} not found", version));
}

Result<std::string> RegistryApi::getProviderOverviewDocs(std::string_view providerVersionID) const {
  Result<std::string> body =
      sendRegistryCall("GET",
                       RegistryPath("provider-docs?filter[provider-version]=", QueryValue{providerVersionID},
                                    "&filter[category]=overview&filter[slug]=index"),
                       "v2");
  if (!body) return logAndReturnError(&logger_, "getting provider docs overview", body.error());
  Result<ProviderOverviewStruct> overview = json::decodeRecord<ProviderOverviewStruct>(*body);
  if (!overview) {
    return logAndReturnError(&logger_, "getting provider docs request unmarshalling", overview.error());
  }
  // Fetched side by side; the first failure in list order decides the outcome.
  const std::vector<ProviderDocData>& docs = overview->data;
  std::vector<std::optional<Result<std::string>>> contents(docs.size());
  std::atomic<size_t> nextDoc{0};
  const calls::CallLimits callLimits = calls::currentCall();
  auto fetch = [&] {
    calls::CallScope scope(callLimits);
    for (size_t i; (i = nextDoc.fetch_add(1)) < docs.size();) {
      contents[i] = getProviderResourceDocs(docs[i].id);
    }
  };
  {
    std::vector<std::jthread> helpers;
    size_t helperCount = std::min(docs.size(), limits::kMaxOverviewFetches) - (docs.empty() ? 0 : 1);
    for (size_t i = 0; i < helperCount; ++i) helpers.emplace_back(fetch);
    fetch();
  }
  std::string text;
  for (std::optional<Result<std::string>>& content : contents) {
    if (!*content) {
      return logAndReturnError(&logger_, "getting provider resource docs looping", content->error());
    }
    text.append(**content);
  }
  return text;
}

Result<std::string> RegistryApi::getProviderResourceDocs(std::string_view providerDocID) const {
  RegistryRead<ProviderResourceDetails> details = getProviderDoc(providerDocID);
  // The trailing blank belongs to the phrase: it stands before the colon in the error text.
  if (!details) return logAndReturnError(&logger_, "Error getting provider resource docs ", details.error());
  if (!*details) {
    return logAndReturnError(&logger_, "Error unmarshalling provider resource docs", details->error());
  }
  return std::move((*details)->data.attributes.content);
}

RegistryRead<ProviderResourceDetails> RegistryApi::getProviderDoc(std::string_view providerDocID) const {
  return decodeAnswer<ProviderResourceDetails>(
      sendRegistryCall("GET", RegistryPath("provider-docs/", Segment{providerDocID}), "v2"));
}

RegistryRead<json::Parsed<ProviderDocs>> RegistryApi::getProviderVersionDocs(std::string_view namespace_,
                                                                             std::string_view name,
                                                                             std::string_view version) const {
  Result<std::string> body = sendRegistryCall(
      "GET", RegistryPath("providers/", Segment{namespace_}, "/", Segment{name}, "/", Segment{version}));
  if (!body) return std::move(body).error();
  return json::decodeParsed<ProviderDocs>(*body);
}

Result<std::vector<ProviderDocData>> RegistryApi::listProviderDocs(std::string_view providerVersionID,
                                                                   std::string_view dataType) const {
  return sendPaginatedRegistryCall<ProviderDocData>(
      RegistryPath("provider-docs?filter[provider-version]=", QueryValue{providerVersionID},
                   "&filter[category]=", QueryValue{dataType}, "&filter[language]=cvl"));
}

Result<std::vector<ProviderEntry>> RegistryApi::getProviderList(std::string_view tier) const {
  Result<std::string> body =
      sendRegistryCall("GET", RegistryPath("providers?filter[tier]=", QueryValue{tier}), "v2");
  if (!body) return logAndReturnError(&logger_, fmt::format("{} provider API request", tier), body.error());
  Result<ProviderList> list = json::decodeRecord<ProviderList>(*body);
  if (!list) {
    return logAndReturnError(&logger_, fmt::format("{} providers request unmarshalling", tier), list.error());
  }
  std::vector<ProviderEntry> providers;
  providers.reserve(list->data.size());
  for (ProviderData& provider : list->data) {
    providers.push_back({std::move(provider.attributes.name), std::move(provider.attributes.namespace_)});
  }
  return providers;
}

// ---- Modules

RegistryRead<json::Parsed<CorvaneModules>> RegistryApi::searchModules(std::string_view query,
                                                                      int32_t offset) const {
  Result<std::string> body =
      query.empty() ? sendRegistryCall("GET", RegistryPath("modules?offset=", offset))
                    : sendRegistryCall(
                          "GET", RegistryPath("modules/search?q='", QueryValue{query}, "'&offset=", offset));
  if (!body) {
    return wrapError(fmt::format("getting module(s) for: {}, call error", query), std::move(body).error());
  }
  Result<json::Parsed<CorvaneModules>> modules = json::decodeParsed<CorvaneModules>(*body);
  if (!modules) {
    return Result<json::Parsed<CorvaneModules>>(
        wrapError("unmarshalling modules", std::move(modules).error()));
  }
  return modules;
}

RegistryRead<CorvaneModuleVersionDetails> RegistryApi::getModuleDetails(std::string_view moduleID,
                                                                        int32_t offset) const {
  Result<std::string> body =
      sendRegistryCall("GET", RegistryPath("modules/", ModuleIDPath{moduleID}, "?offset=", offset));
  if (!body) {
    return wrapError(fmt::format("getting module details for: {}", moduleID), std::move(body).error());
  }
  Result<CorvaneModuleVersionDetails> details = json::decodeRecord<CorvaneModuleVersionDetails>(*body);
  if (!details) {
    return Result<CorvaneModuleVersionDetails>(
        wrapError("unmarshalling module details", std::move(details).error()));
  }
  return details;
}

}  // namespace registry
