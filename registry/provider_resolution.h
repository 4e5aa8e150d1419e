// Which provider version a tool call means: the named namespace or the fallback one, the exact
// version asked for or the latest.
#pragma once

#include <string>
#include <string_view>

#include "common/async.h"
#include "common/call.h"
#include "common/result.h"
#include "registry/registry_api.h"

namespace registry {

// Tried when a call names no namespace, and when the named one does not hold the provider.
inline constexpr std::string_view kFallbackNamespace = "quillon";

struct ProviderCoordinates {
  std::string namespace_;
  std::string name;
  std::string version;
};

// The provider as a tool call names it: "providerName" and "providerNamespace" ("" when absent or
// not strings) and the text of "providerVersion" whatever its type ("" when absent). Only a valid
// version number counts as a version; the not-found error quotes the text as it is.
struct ProviderRequest {
  std::string_view name;
  std::string_view namespace_;
  std::string_view version;
};

// The provider `request` names (an empty name fails first, before any lookup), with the latest version looked
// up when no exact version is given and the fallback namespace tried when the first lookup finds nothing.
// `guidance` ends the provider-not-found error. `request`'s texts and `guidance` must outlive the
// coroutine (callers co_await at once).
Async<Result<ProviderCoordinates>> resolveProviderDetails(const calls::Call& call,
                                                          const ProviderRequest& request,
                                                          const RegistryApi& api, std::string_view guidance,
                                                          logging::Logger& logger);

// Whether a failed lookup's innermost cause is the registry's 404 answer, the one failure that
// means what was looked up is not there (the whole text, as sendRegistryCall words it).
bool registryAnsweredNotFound(const Error& error);

// The failed lookup logged and wrapped as logging::logAndReturnError does, marked missing when the
// registry answered 404.
Error logLookupFailure(const calls::Call& call, logging::Logger& logger, std::string_view context,
                       const Error& cause);

// Whole-text match of ^v?(\d+\.\d+\.\d+(-[a-zA-Z0-9]+)?)$ (ASCII digits and letters only).
bool isValidProviderVersionFormat(std::string_view version);

}  // namespace registry
