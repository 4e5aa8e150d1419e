/*
 * Settles which namespace and version of a provider a call means. An exact version needs no
 * registry lookup; otherwise the latest version is asked for in the chosen namespace and, if that
 * yields none, in the fallback one. Failures are sorted by the innermost cause in the error chain:
 * when the fallback lookup ends in a 404 the caller gets the long not-found text with its
 * guidance, and other failures are passed on as they came.
 */
#include "registry/provider_resolution.h"

#include <fmt/format.h>

#include <utility>

#include "log/logged_error.h"

namespace registry {

namespace {

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiAlphanumeric(char c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool registryAnsweredNotFound(const Error& error) {
  // Wrapping puts a new error in front and keeps the old one as its cause, so the registry's own
  // words stand at the end of the chain.
  const Error* innermost = &error;
  while (innermost->cause) innermost = innermost->cause.get();
  return innermost->text == "error: 404 Not Found";
}

Error logLookupFailure(const calls::Call& call, logging::Logger& logger, std::string_view context,
                       const Error& cause) {
  Error failed = logging::logAndReturnError(&logger, call, context, cause);
  // Set from the original failure, so a caller can test the flag instead of walking the chain.
  failed.missing = registryAnsweredNotFound(cause);
  return failed;
}

bool isValidProviderVersionFormat(std::string_view version) {
  // For "v1.2.3-beta1" pos steps over the v to 1, the three numbers end at 6, and the suffix runs
  // from 7 to 12, the full length. "1.2" fails when the third number finds no dot.
  size_t pos = 0;
  auto skipDigits = [&] {
    size_t start = pos;
    while (pos < version.size() && isAsciiDigit(version[pos])) ++pos;
    return pos > start;
  };
  if (pos < version.size() && version[pos] == 'v') ++pos;
  for (int number = 0; number < 3; ++number) {
    if (number > 0) {
      if (pos >= version.size() || version[pos] != '.') return false;
      ++pos;
    }
    if (!skipDigits()) return false;
  }
  if (pos == version.size()) return true;
  if (version[pos] != '-') return false;
  size_t suffixStart = ++pos;
  while (pos < version.size() && isAsciiAlphanumeric(version[pos])) ++pos;
  // An empty suffix ("1.2.3-") and leftover text ("1.2.3-rc.1" stops at the last dot) both fail
  // here.
  return pos > suffixStart && pos == version.size();
}

Async<Result<ProviderCoordinates>> resolveProviderDetails(const calls::Call& call,
                                                          const ProviderRequest& request,
                                                          const RegistryApi& api, std::string_view guidance,
                                                          logging::Logger& logger) {
  if (request.name.empty()) co_return makeError("providerName is required and must be a string");

  ProviderCoordinates provider{
      .namespace_ = std::string(kFallbackNamespace), .name = std::string(request.name), .version = {}};
  if (!request.namespace_.empty()) {
    provider.namespace_ = request.namespace_;
  } else {
    logger.debug(
        call, "Error getting latest provider version in \"{}\" namespace, trying the quillon namespace", "");
  }

  // Only a string can have the version format: another value's JSON text never does.
  if (isValidProviderVersionFormat(request.version)) {
    // Kept as typed, including a leading v, and not checked against the registry.
    provider.version = request.version;
  } else if (Result<std::string> latest =
                 co_await api.getLatestProviderVersion(call, provider.namespace_, provider.name)) {
    provider.version = std::move(*latest);
  } else {
    // This failure is just logged, whatever its kind; the fallback lookup below decides the
    // outcome.
    logger.debug(call, "Error getting latest provider version in {} namespace: {}", provider.namespace_,
                 latest.error().text);
  }
  if (!provider.version.empty()) co_return provider;

  // Asked even when the namespace already is the fallback one.
  Result<std::string> fallback =
      co_await api.getLatestProviderVersion(call, kFallbackNamespace, provider.name);
  if (fallback) {
    provider.namespace_ = std::string(kFallbackNamespace);
    provider.version = std::move(*fallback);
    co_return provider;
  }
  // An outage, a server error or an undecodable answer is not the caller's mistake: say what failed.
  if (!registryAnsweredNotFound(fallback.error())) co_return std::move(fallback).error();
  // Gives quillon for the fallback namespace, and "foo" or the "quillon" for a namespace foo.
  std::string namespacePhrase =
      provider.namespace_ == kFallbackNamespace
          ? std::string(kFallbackNamespace)
          : fmt::format("\"{}\" or the \"{}\"", provider.namespace_, kFallbackNamespace);
  co_return logging::logAndReturnError(
      &logger, call,
      fmt::format("Error getting the \"{}\" provider, \n\t\t\twith version \"{}\" in the {} "
                  "namespace, {}",
                  provider.name, request.version, namespacePhrase, guidance));
}

}  // namespace registry
