/*
 * Sends requests to the registry's HTTP API, decodes the JSON answers into records and renders
 * them as text. Requests pass through sendRegistryCall, which hands back the raw body of a 200
 * answer, and the callers add their own context to its failures. Provider documents are reached in
 * steps: a request is resolved to namespace, name and version number, that number is exchanged for
 * the registry's version ID, and the ID selects the documents. Modules are split into a function
 * that fetches the body and another that turns this body into text, so the caller carries it from
 * one to the other. Nothing is kept between calls, and the rendering helpers append to a string
 * the caller owns.
 */
#include "pkg/quillon/cvregistry/utils.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <ctime>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include "common/call_limits.h"
#include "common/limits.h"
#include "json/writer.h"

namespace cvregistry {

// ---- Registry calls

Result<std::string> sendRegistryCall(RegistryClient& client, std::string_view method, std::string_view path,
                                     logging::Logger& logger, std::string_view apiVersion) {
  // The path goes into the URL as it stands, so its values must already be escaped. The path
  // "providers/a/b" with version "v1" gives base/v1/providers/a/b.
  std::string url = fmt::format("{}/{}/{}", client.baseUrl(), apiVersion, path);
  logger.debug("Requested URL: {}", url);
  Result<http::Response> response = client.http().send(method, url);
  if (!response) return std::move(response).error();
  // Other success codes such as 204 fail too. registryAnsweredNotFound compares this exact
  // wording, so changing it here alone would make a missing provider look like an ordinary
  // failure.
  if (response->statusCode != 200) return makeError(fmt::format("error: {}", response->status));
  logger.debug("Response status: {}", response->status);
  // Logged before the return below, which moves the body out of the response.
  logger.trace("Response body: {}", response->body);
  return std::move(response->body);
}

Result<std::string> sendRegistryCall(RegistryClient& client, std::string_view method,
                                     const RegistryPath& path, logging::Logger& logger,
                                     std::string_view apiVersion) {
  if (!path.ok()) return path.error();
  return sendRegistryCall(client, method, std::string_view(path.text()), logger, apiVersion);
}

// ---- Provider lookups

namespace {

// Compares against ASCII ranges because the standard isdigit and isalnum depend on the locale and
// are undefined for negative char values.
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiAlphanumeric(char c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether a failed lookup's innermost cause is the registry's 404 answer, the one failure that
// means the provider is not there (the whole text, as sendRegistryCall words it).
bool registryAnsweredNotFound(const Error& error) {
  // GetLatestProviderVersion puts its own context around the error, so the status text is found at
  // the end of the cause chain, not in the outermost text.
  const Error* innermost = &error;
  while (innermost->cause) innermost = innermost->cause.get();
  return innermost->text == "error: 404 Not Found";
}

}  // namespace

// Reads the text once from left to right, with pos marking the first character not yet accepted.
// "v1.2.3-beta1" passes. "1.2" fails because no dot follows the second number, and "1.2.3-beta.1"
// fails because the suffix stops at its dot before the end of the text.
bool isValidProviderVersionFormat(std::string_view version) {
  size_t pos = 0;
  auto skipDigits = [&] {
    size_t start = pos;
    while (pos < version.size() && isAsciiDigit(version[pos])) ++pos;
    // False when no digit stood at pos, which is how "1..3" is rejected.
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
  // Remembers where the suffix begins so that a bare dash, as in "1.2.3-", is refused for having
  // nothing after it.
  size_t suffixStart = ++pos;
  while (pos < version.size() && isAsciiAlphanumeric(version[pos])) ++pos;
  return pos > suffixStart && pos == version.size();
}

// Settles the version in up to three steps: a well-formed version in the request, the latest one
// in the chosen namespace, then the latest one in the fallback namespace. For "box" in "acme" with
// the version text "latest", acme/box is asked first and quillon/box second. Until a step
// succeeds, provider.version stays empty, and that emptiness is what sends control on to the next
// step.
Result<ProviderCoordinates> resolveProviderDetails(const ProviderRequest& request, RegistryClient& client,
                                                   std::string_view guidance, logging::Logger& logger) {
  if (request.name.empty()) return makeError("providerName is required and must be a string");

  ProviderCoordinates provider{
      .namespace_ = std::string(kFallbackNamespace), .name = std::string(request.name), .version = {}};
  if (!request.namespace_.empty()) {
    provider.namespace_ = std::string(request.namespace_);
  } else {
    logger.debug("Error getting latest provider version in \"{}\" namespace, trying the quillon namespace",
                 "");
  }

  // Only a string can have the version format: another value's JSON text never does.
  if (isValidProviderVersionFormat(request.version)) {
    // An exact version is taken as given, and the registry is not asked here whether it exists.
    provider.version = std::string(request.version);
  } else if (Result<std::string> latest =
                 GetLatestProviderVersion(client, provider.namespace_, provider.name, logger)) {
    provider.version = std::move(*latest);
  } else {
    // Logged but not returned, since the fallback namespace may still answer. The error returned
    // at the end comes from the second lookup.
    logger.debug("Error getting latest provider version in {} namespace: {}", provider.namespace_,
                 latest.error().text);
  }
  // Also falls through when the first lookup succeeded but reported an empty version.
  if (!provider.version.empty()) return provider;

  // Asked even when the namespace already is the fallback one.
  Result<std::string> fallback = GetLatestProviderVersion(client, kFallbackNamespace, provider.name, logger);
  if (fallback) {
    // Namespace and version change together, because the number found belongs to the provider in
    // the fallback namespace. An empty version is accepted here, so success does not promise a
    // version number.
    provider.namespace_ = std::string(kFallbackNamespace);
    provider.version = std::move(*fallback);
    return provider;
  }
  // An outage, a server error or an undecodable answer is not the caller's mistake: say what failed.
  if (!registryAnsweredNotFound(fallback.error())) return std::move(fallback).error();
  // The phrase brings its own quotes. For "acme" the message reads: in the "acme" or the "quillon"
  // namespace. When the fallback was the namespace asked for, it is named once and without quotes.
  std::string namespacePhrase =
      provider.namespace_ == kFallbackNamespace
          ? std::string(kFallbackNamespace)
          : fmt::format("\"{}\" or the \"{}\"", provider.namespace_, kFallbackNamespace);
  // Shows the version text from the request, because provider.version is still empty at this
  // point.
  return logAndReturnError(
      &logger, fmt::format("Error getting the \"{}\" provider, \n\t\t\twith version \"{}\" in the {} "
                           "namespace, {}",
                           provider.name, request.version, namespacePhrase, guidance));
}

Result<std::string> GetLatestProviderVersion(RegistryClient& client, std::string_view namespace_,
                                             std::string_view name, logging::Logger& logger) {
  Result<std::string> body = sendRegistryCall(
      client, "GET", RegistryPath("providers/", Segment{namespace_}, "/", Segment{name}), logger);
  // The original error is kept as the cause, which lets resolveProviderDetails tell a 404 from
  // other failures. Flattening it to text here would break that test.
  if (!body) return logAndReturnError(&logger, "latest provider version API request", body.error());
  Result<ProviderVersionLatest> latest = json::decodeRecord<ProviderVersionLatest>(*body);
  if (!latest) return logAndReturnError(&logger, "provider versions request unmarshalling", latest.error());
  logger.debug("Fetched latest provider version: {}", latest->version);
  return std::move(latest->version);
}

// Asks for the provider together with its included versions, then scans that list from the front
// until an entry's number equals the wanted one as text. The ID it returns is what the v2 document
// filters take in place of a version number.
Result<std::string> GetProviderVersionID(RegistryClient& client, std::string_view namespace_,
                                         std::string_view name, std::string_view version,
                                         logging::Logger& logger) {
  Result<std::string> body = sendRegistryCall(
      client, "GET",
      RegistryPath("providers/", Segment{namespace_}, "/", Segment{name}, "?include=provider-versions"),
      logger, "v2");
  if (!body) return logAndReturnError(&logger, "provider version ID request", body.error());
  Result<ProviderVersionList> versions = json::decodeRecord<ProviderVersionList>(*body);
  if (!versions) {
    return logAndReturnError(&logger, "provider version ID request unmarshalling", versions.error());
  }
  for (ProviderVersionIncluded& entry : versions->included) {
    if (entry.attributes.version == version) return std::move(entry.id);
  }
  // Not logged here and without a cause. GetProviderDocsV2 logs it when it adds its own context.
  return makeError(fmt::format("provider version {} not found", version));
}

// Works in two rounds: the first request lists the version's overview documents, then each
// document's content is fetched by its ID on several threads. The contents are joined in list
// order, whatever order the fetches finish in.
Result<std::string> GetProviderOverviewDocs(RegistryClient& client, std::string_view providerVersionID,
                                            logging::Logger& logger) {
  Result<std::string> body =
      sendRegistryCall(client, "GET",
                       RegistryPath("provider-docs?filter[provider-version]=", QueryValue{providerVersionID},
                                    "&filter[category]=overview&filter[slug]=index"),
                       logger, "v2");
  if (!body) return logAndReturnError(&logger, "getting provider docs overview", body.error());
  Result<ProviderOverviewStruct> overview = json::decodeRecord<ProviderOverviewStruct>(*body);
  if (!overview) {
    return logAndReturnError(&logger, "getting provider docs request unmarshalling", overview.error());
  }
  // Fetched side by side; the first failure in list order decides the outcome.
  const std::vector<ProviderDocData>& docs = overview->data;
  // One slot per document, sized before any thread starts. Each worker writes only the slots whose
  // index it has claimed, so the vector needs no lock as long as it is not resized meanwhile.
  std::vector<std::optional<Result<std::string>>> contents(docs.size());
  // Hands out each index once across the workers. Each worker stops at the first index past the
  // end, so the counter finishes above docs.size().
  std::atomic<size_t> nextDoc{0};
  // Read on the calling thread and installed again inside each worker, so that the helpers'
  // requests run under the limits of the call that started them.
  const calls::CallLimits callLimits = calls::currentCall();
  auto fetch = [&] {
    calls::CallScope scope(callLimits);
    for (size_t i; (i = nextDoc.fetch_add(1)) < docs.size();) {
      contents[i] = GetProviderResouceDocs(client, docs[i].id, logger);
    }
  };
  {
    // The threads join when this vector is destroyed at the end of the block. The block must
    // therefore close before contents is read, and the objects that fetch refers to must be
    // declared outside it.
    std::vector<std::jthread> helpers;
    // The calling thread fetches as well, so one helper fewer is started: three documents under a
    // limit of eight would give two helpers. With no documents nothing is subtracted, since 0 - 1
    // would wrap to a huge unsigned count.
    size_t helperCount = std::min(docs.size(), limits::kMaxOverviewFetches) - (docs.empty() ? 0 : 1);
    // Each thread copies the lambda, but its captures are references, so the workers share one
    // counter and one set of slots.
    for (size_t i = 0; i < helperCount; ++i) helpers.emplace_back(fetch);
    fetch();
  }
  std::string text;
  for (std::optional<Result<std::string>>& content : contents) {
    // The join guarantees that every slot has been filled by now, so the optional can be read
    // unchecked. A failed fetch does not stop the others; it is noticed here, and the text
    // gathered so far is dropped.
    if (!*content) {
      return logAndReturnError(&logger, "getting provider resource docs looping", content->error());
    }
    text.append(**content);
  }
  return text;
}

// Also runs on the helper threads of GetProviderOverviewDocs, so the client and the logger are
// used by several threads at once.
Result<std::string> GetProviderResouceDocs(RegistryClient& client, std::string_view providerDocID,
                                           logging::Logger& logger) {
  Result<std::string> body =
      sendRegistryCall(client, "GET", RegistryPath("provider-docs/", Segment{providerDocID}), logger, "v2");
  // The trailing blank belongs to the phrase: it stands before the colon in the error text.
  if (!body) return logAndReturnError(&logger, "Error getting provider resource docs ", body.error());
  Result<ProviderResourceDetails> details = json::decodeRecord<ProviderResourceDetails>(*body);
  if (!details) {
    return logAndReturnError(&logger, "Error unmarshalling provider resource docs", details.error());
  }
  return std::move(details->data.attributes.content);
}

// ---- Provider documentation listing

bool isV2ProviderDataType(std::string_view dataType) {
  return dataType == "guides" || dataType == "functions" || dataType == "overview";
}

// An empty serviceSlug is found at position 0 of any text, so it matches every candidate.
bool containsSlug(std::string_view candidate, std::string_view serviceSlug) {
  return candidate.find(serviceSlug) != std::string_view::npos;
}

void appendProviderDocsHeader(std::string& out, std::string_view dataType, std::string_view namespace_,
                              std::string_view name, std::string_view version) {
  fmt::format_to(std::back_inserter(out),
                 "Available Documentation (top matches) for {} in Corvane provider {}/{} version: {}\n\n",
                 dataType, namespace_, name, version);
  out.append(
      "Each result includes:\n- providerDocID: cvprovider-compatible identifier\n"
      "- Title: Service or resource name\n- Category: Type of document\n");
  out.append(
      "For best results, select libraries based on the serviceSlug match and category of information "
      "requested.\n\n---\n\n");
}

void appendProviderDocBlock(std::string& out, std::string_view id, std::string_view title,
                            std::string_view category) {
  // Plain appends: big indexes render thousands of these.
  out.append("- providerDocID: ").append(id);
  out.append("\n- Title: ").append(title);
  out.append("\n- Category: ").append(category).append("\n---\n");
}

// Writes no header and leaves out untouched when nothing matches, so a caller can use the returned
// count to detect an empty result.
size_t appendMatchingProviderDocs(std::string& out, const std::vector<ProviderDoc>& docs,
                                  std::string_view providerName, std::string_view dataType,
                                  std::string_view serviceSlug) {
  size_t appended = 0;
  std::string joined;  // reused: "name_slug" for every candidate
  for (const ProviderDoc& doc : docs) {
    if (doc.language != "cvl" || doc.category != dataType) continue;
    // Lets a caller search by the full name. For provider "acme" and slug "bucket" the joined text
    // is "acme_bucket", so "acme_buck" matches although the slug alone does not contain it.
    joined.assign(providerName).append("_").append(doc.slug);
    if (containsSlug(doc.slug, serviceSlug) || containsSlug(joined, serviceSlug)) {
      appendProviderDocBlock(out, doc.id, doc.title, doc.category);
      ++appended;
    }
  }
  return appended;
}

// Exchanges the version number for the registry's ID first, because the v2 document filters work
// on that ID.
Result<std::string> GetProviderDocsV2(RegistryClient& client, std::string_view providerName,
                                      std::string_view providerNamespace, std::string_view providerVersion,
                                      std::string_view dataType, logging::Logger& logger) {
  Result<std::string> versionID =
      GetProviderVersionID(client, providerNamespace, providerName, providerVersion, logger);
  if (!versionID) return logAndReturnError(&logger, "getting provider version ID", versionID.error());
  // Overviews leave here as the documents' full contents. The other types get a header and a list
  // of IDs, from which a document can then be fetched.
  if (dataType == "overview") return GetProviderOverviewDocs(client, *versionID, logger);

  Result<std::vector<ProviderDocData>> docs = sendPaginatedRegistryCall<ProviderDocData>(
      client,
      RegistryPath("provider-docs?filter[provider-version]=", QueryValue{*versionID},
                   "&filter[category]=", QueryValue{dataType}, "&filter[language]=cvl"),
      logger);
  // The paged walk has already logged this error and given it context, so it is passed on
  // unchanged.
  if (!docs) return std::move(docs).error();
  if (docs->empty()) {
    return makeError(fmt::format("no {} documentation found for provider version {}", dataType, *versionID));
  }

  std::string text;
  appendProviderDocsHeader(text, dataType, providerNamespace, providerName, providerVersion);
  for (const ProviderDocData& doc : *docs) {
    appendProviderDocBlock(text, doc.id, doc.attributes.title, doc.attributes.category);
  }
  return text;
}

// ---- Provider resources

ProviderCoordinates ExtractProviderNameAndVersion(std::string_view uri) {
  const std::string prefix = fmt::format("{}/", kProviderURIBase);
  if (uri.starts_with(prefix)) uri.remove_prefix(prefix.size());
  std::vector<std::string_view> pieces;
  // The piece after the last slash is stored before the loop ends, so even an empty text yields
  // one piece. Two slashes in a row yield an empty piece, which keeps the later indexes in place.
  for (size_t start = 0;;) {
    size_t slash = uri.find('/', start);
    pieces.push_back(
        uri.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Decoding comes after splitting, so an escaped slash (%2F) stays inside its value and does not
  // start a new piece.
  auto piece = [&](size_t i) { return i < pieces.size() ? decodePercentEscapes(pieces[i]) : std::string(); };
  return ProviderCoordinates{.namespace_ = piece(0), .name = piece(2), .version = piece(4)};
}

Result<std::vector<ProviderEntry>> GetProviderList(RegistryClient& client, std::string_view tier,
                                                   logging::Logger& logger) {
  Result<std::string> body = sendRegistryCall(
      client, "GET", RegistryPath("providers?filter[tier]=", QueryValue{tier}), logger, "v2");
  if (!body) return logAndReturnError(&logger, fmt::format("{} provider API request", tier), body.error());
  Result<ProviderList> list = json::decodeRecord<ProviderList>(*body);
  if (!list) {
    return logAndReturnError(&logger, fmt::format("{} providers request unmarshalling", tier), list.error());
  }
  std::vector<ProviderEntry> providers;
  providers.reserve(list->data.size());
  // Taken by mutable reference so that the strings can be moved out of the decoded list, which is
  // discarded on return.
  for (ProviderData& provider : list->data) {
    providers.push_back({std::move(provider.attributes.name), std::move(provider.attributes.namespace_)});
  }
  return providers;
}

// ---- Modules

namespace {

// Explains the lines that appendModuleEntry writes, in the same order, so the two must change
// together.
constexpr std::string_view kModulesLegend =
    "- moduleID: The module ID (format: namespace/name/provider-name/module-version)\n"
    "- Name: The name of the module\n"
    "- Description: A short description of the module\n"
    "- Downloads: The total number of times the module has been downloaded\n"
    "- Verified: Verification status of the module\n"
    "- Published: The date and time when the module was published\n";
constexpr std::string_view kModuleURIBase = "registry://modules";

// Writes whole minutes and drops leftover seconds. An offset of -12600 gives -210 minutes and
// "-0330". The sign comes from the minutes, so an offset of -30 seconds prints as "+0000".
void appendZoneOffset(std::string& out, int offsetSeconds) {
  int minutes = offsetSeconds / 60;
  char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  fmt::format_to(std::back_inserter(out), "{}{:02d}{:02d}", sign, minutes / 60, minutes % 60);
}

// Shortest round-trip digits, laid out like Go's %v: plain for decimal exponents -4 … 5, else
// d.ddde±XX.
void appendNumberText(std::string& out, double number) {
  char buffer[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double:
  // 1234567 becomes "1.234567e+06". The number must be finite, because the steps below split the
  // text at its "e".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  if (ec != std::errc()) return;
  std::string_view scientific(buffer, static_cast<size_t>(end - buffer));
  size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over: "e+06" is read from
  // "06" and "e-05" from "-05".
  std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1), end, exponent);

  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  // The mantissa without its dot. The value is these digits with a point after the first one,
  // times ten to the exponent, and the branches below only decide where the point goes.
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }

  // 1234567 has exponent 6 and prints as 1.234567e+06, while 100000 has exponent 5 and stays
  // plain.
  if (exponent < -4 || exponent >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    fmt::format_to(std::back_inserter(out), "e{}{:02d}", exponent < 0 ? '-' : '+',
                   exponent < 0 ? -exponent : exponent);
  } else if (exponent < 0) {
    // 0.0025 has digits "25" and exponent -3, so two zeros go between "0." and the digits.
    out.append("0.").append(static_cast<size_t>(-exponent - 1), '0').append(digits);
  } else if (digits.size() <= static_cast<size_t>(exponent) + 1) {
    // A whole number, filled up with zeros: 1500 has digits "15" and exponent 3, so two zeros
    // follow. Zero itself has the digit "0" and exponent 0 and prints as "0".
    out.append(digits).append(static_cast<size_t>(exponent) + 1 - digits.size(), '0');
  } else {
    // The point falls inside the digits: 12.5 has digits "125" and exponent 1, so two digits go
    // before the point and one after.
    out.append(digits, 0, static_cast<size_t>(exponent) + 1)
        .append(".")
        .append(digits, static_cast<size_t>(exponent) + 1);
  }
}

void appendModuleEntry(std::string& out, const CorvaneModule& module) {
  fmt::format_to(
      std::back_inserter(out),
      "- moduleID: {}\n- Name: {}\n- Description: {}\n- Downloads: {}\n- Verified: {}\n- Published: {}\n",
      module.id, module.name, module.description, module.downloads, module.verified,
      formatModuleTime(module.publishedAt));
  out.append("---\n\n");
}

// Writes nothing for an empty list, so no heading stands above an empty table. The three section
// helpers below do the same, which lets the caller run them without testing first.
void appendInputsSection(std::string& out, const std::vector<ModuleInput>& inputs) {
  if (inputs.empty()) return;
  out.append("### Inputs\n\n| Name | Type | Description | Default | Required |\n|---|---|---|---|---|\n");
  for (const ModuleInput& input : inputs) {
    fmt::format_to(std::back_inserter(out), "| {} | {} | {} | `", input.name, input.type, input.description);
    // A default can be a JSON value of any kind, so it goes through the general value printer. A
    // null one shows as <nil>.
    appendValueText(out, input.default_);
    fmt::format_to(std::back_inserter(out), "` | {} |\n", input.required);
  }
  out.append("\n");
}

void appendOutputsSection(std::string& out, const std::vector<ModuleOutput>& outputs) {
  if (outputs.empty()) return;
  out.append("### Outputs\n\n| Name | Description |\n|---|---|\n");
  for (const ModuleOutput& output : outputs) {
    fmt::format_to(std::back_inserter(out), "| {} | {} |\n", output.name, output.description);
  }
  out.append("\n");
}

void appendProviderDependenciesSection(std::string& out,
                                       const std::vector<ModuleProviderDependency>& dependencies) {
  if (dependencies.empty()) return;
  out.append("### Provider Dependencies\n\n| Name | Namespace | Source | Version |\n|---|---|---|---|\n");
  for (const ModuleProviderDependency& dependency : dependencies) {
    fmt::format_to(std::back_inserter(out), "| {} | {} | {} | {} |\n", dependency.name, dependency.namespace_,
                   dependency.source, dependency.version);
  }
  out.append("\n");
}

void appendExamplesSection(std::string& out, const std::vector<ModulePart>& examples) {
  if (examples.empty()) return;
  out.append("### Examples\n\n");
  for (const ModulePart& example : examples) {
    fmt::format_to(std::back_inserter(out), "#### {}\n\n", example.name);
    // An example without a readme still gets its heading.
    if (!example.readme.empty()) out.append("**Readme:**\n\n").append(example.readme).append("\n\n");
  }
  out.append("\n");
}

}  // namespace

std::string formatModuleTime(const json::Time& time) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", time.year, time.month, time.day,
                                time.hour, time.minute, time.second);
  if (time.nanosecond != 0) {
    std::string fraction = fmt::format("{:09d}", time.nanosecond);
    // Padding to nine digits comes first so that leading zeros survive the trim: 5000 ns becomes
    // "000005000" and then "000005". The test for zero above ensures that a digit remains.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out.append(".").append(fraction);
  }
  out.push_back(' ');
  if (time.utc) {
    out.append("+0000 UTC");
    return out;
  }
  appendZoneOffset(out, time.offsetSeconds);
  out.push_back(' ');
  // The local zone's name only if it is the zone in force at that instant with that very offset.
  std::time_t instant = static_cast<std::time_t>(json::unixSeconds(time));
  std::tm local{};
  // With an offset of 7200 and a local zone that is at +0200 as CEST on that date, the text ends
  // in "+0200 CEST". If the same zone stands at +0100 at that instant, the offsets differ and the
  // text ends in "+0200 +0200".
  if (localtime_r(&instant, &local) != nullptr && local.tm_gmtoff == time.offsetSeconds &&
      local.tm_zone != nullptr && *local.tm_zone != '\0') {
    out.append(local.tm_zone);
  } else {
    appendZoneOffset(out, time.offsetSeconds);
  }
  return out;
}

// Calls itself for the items of arrays and objects, so its depth follows the nesting of the value.
// An object with a holding [1, "x"] and b holding null prints as map[a:[1 x] b:<nil>].
void appendValueText(std::string& out, const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::Null:
      out.append("<nil>");
      break;
    case json::Value::Kind::Bool:
      out.append(*value.asBool() ? "true" : "false");
      break;
    case json::Value::Kind::Number:
      appendNumberText(out, *value.asNumber());
      break;
    case json::Value::Kind::String:
      out.append(*value.asString());
      break;
    case json::Value::Kind::Array: {
      out.push_back('[');
      // Empty before the first item and a blank afterwards, so no blank is left before the closing
      // bracket.
      const char* separator = "";
      for (const json::Value& item : *value.asArray()) {
        out.append(separator);
        appendValueText(out, item);
        separator = " ";
      }
      out.push_back(']');
      break;
    }
    case json::Value::Kind::Object: {
      out.append("map[");
      const char* separator = "";
      // Nothing is sorted here: the keys come out in the order in which the object iterates.
      for (const auto& [key, item] : *value.asObject()) {
        out.append(separator).append(key).append(":");
        appendValueText(out, item);
        separator = " ";
      }
      out.push_back(']');
      break;
    }
  }
}

// Returns the body undecoded; UnmarshalCVModulePlural is the step that turns it into text. The
// query is wrapped in single quotes inside the URL, and only the text between them is escaped as a
// value.
Result<std::string> searchModules(RegistryClient& client, std::string_view query, int32_t offset,
                                  logging::Logger& logger) {
  Result<std::string> body =
      query.empty() ? sendRegistryCall(client, "GET", RegistryPath("modules?offset=", offset), logger)
                    : sendRegistryCall(
                          client, "GET",
                          RegistryPath("modules/search?q='", QueryValue{query}, "'&offset=", offset), logger);
  if (!body) {
    return wrapError(fmt::format("getting module(s) for: {}, call error", query), std::move(body).error());
  }
  return body;
}

Result<std::string> UnmarshalCVModulePlural(std::string_view body, std::string_view query) {
  Result<CorvaneModules> decoded = json::decodeRecord<CorvaneModules>(body);
  // There is no logger in this function's parameters, so a null one is passed and only the wrapped
  // error reaches the caller.
  if (!decoded) return logAndReturnError(nullptr, "unmarshalling modules", std::move(decoded).error());
  std::vector<CorvaneModule>& modules = decoded->modules;
  // An empty list is an error, so a successful text has at least one module under its header.
  if (modules.empty()) return makeError(fmt::format("no modules found for query: {}", query));
  // The sort is not stable, so modules with equal download counts may come out in either order.
  std::sort(modules.begin(), modules.end(),
            [](const CorvaneModule& a, const CorvaneModule& b) { return a.downloads > b.downloads; });

  std::string text;
  // An estimate that saves reallocations, not a limit: two modules reserve 1152 bytes, and longer
  // text still grows the string.
  text.reserve(512 + modules.size() * 320);
  fmt::format_to(std::back_inserter(text),
                 "Available Corvane Modules (top matches) for {}\n\n Each result includes:\n", query);
  text.append(kModulesLegend).append("\n\n---\n\n");
  for (const CorvaneModule& module : modules) appendModuleEntry(text, module);
  return text;
}

Result<std::string> GetModuleDetails(RegistryClient& client, std::string_view moduleID, int32_t offset,
                                     logging::Logger& logger) {
  Result<std::string> body = sendRegistryCall(
      client, "GET", RegistryPath("modules/", ModuleIDPath{moduleID}, "?offset=", offset), logger);
  if (!body) {
    return wrapError(fmt::format("getting module details for: {}", moduleID), std::move(body).error());
  }
  return body;
}

// Takes the body that GetModuleDetails returns. A decoding failure is wrapped without a logger, as
// in UnmarshalCVModulePlural.
Result<std::string> UnmarshalModuleSingular(std::string_view body) {
  Result<CorvaneModuleVersionDetails> decoded = json::decodeRecord<CorvaneModuleVersionDetails>(body);
  if (!decoded) return logAndReturnError(nullptr, "unmarshalling module details", std::move(decoded).error());
  const CorvaneModuleVersionDetails& module = *decoded;

  std::string text;
  text.reserve(1024 + module.root.inputs.size() * 160);
  fmt::format_to(std::back_inserter(text),
                 "# {}/{}/{}\n\n**Description:** {}\n\n**Module Version:** {}\n\n**Namespace:** {}\n\n"
                 "**Source:** {}\n\n",
                 kModuleURIBase, module.namespace_, module.name, module.description, module.version,
                 module.namespace_, module.source);
  appendInputsSection(text, module.root.inputs);
  appendOutputsSection(text, module.root.outputs);
  appendProviderDependenciesSection(text, module.root.providerDependencies);
  // The examples belong to the module itself, while the three sections before them describe its
  // root part.
  appendExamplesSection(text, module.examples);
  return text;
}

}  // namespace cvregistry
