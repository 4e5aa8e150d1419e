/*
 * Compares values that an HTTP request repeats in its headers with those in its JSON body,
 * answering nullopt when nothing disagrees and a ready RpcError otherwise. Both public functions
 * hand the work to compareHeader, which tests in turn that the header is present, plain ASCII,
 * decodable where base64 is allowed, and equal to the body's value. The full check stops at the
 * first mismatch, in the order version, method, name. No state is kept between calls.
 */
#include "mcp/header_check.h"

#include <fmt/format.h>

#include <algorithm>

#include "mcp/base64.h"

namespace mcp {

namespace {

constexpr std::string_view kHeaderMissingText = "Header mismatch: {} header is missing";
constexpr std::string_view kHeaderMismatchText =
    "Header mismatch: {} header value '{}' does not match body value '{}'";
constexpr std::string_view kHeaderNotAsciiText =
    "Header mismatch: {} header value is not plain ASCII (send it as =?base64?...?=)";
constexpr std::string_view kHeaderBase64Text = "Header mismatch: {} header value is not valid base64: {}";
// Marks a header value sent in base64 because it is not plain ASCII: =?base64?…?=
constexpr std::string_view kBase64Prefix = "=?base64?";
constexpr std::string_view kBase64Suffix = "?=";

// The body member that Mcp-Name mirrors, for the methods that have one.
std::optional<std::string_view> nameMember(std::string_view method) {
  // The result is used as the key to look up in params; nullopt means Mcp-Name is not compared at
  // all, even when the client sent one.
  if (method == "tools/call" || method == "prompts/get") return "name";
  if (method == "resources/read") return "uri";
  return std::nullopt;
}

// What a header value may hold as sent: visible ASCII, space and tab.
bool isPlainAscii(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

std::optional<RpcError> mismatch(std::string text) {
  return RpcError{code::kHeaderMismatch, makeError(std::move(text))};
}

std::optional<RpcError> compareHeader(std::string_view header, const std::optional<std::string>& sent,
                                      std::string_view body, bool mayBeBase64) {
  if (!sent) return mismatch(fmt::format(kHeaderMissingText, header));
  // Tested before decoding and before the value is quoted in an error text, so the mismatch
  // message below repeats only printable characters and tabs from the header.
  if (!isPlainAscii(*sent)) return mismatch(fmt::format(kHeaderNotAsciiText, header));
  std::string value = *sent;
  // The length test keeps prefix and suffix from sharing a character: "=?base64?=" starts with one
  // and ends with the other but has 10 characters, not the 11 both need, so it is compared
  // literally.
  if (mayBeBase64 && value.size() >= kBase64Prefix.size() + kBase64Suffix.size() &&
      value.starts_with(kBase64Prefix) && value.ends_with(kBase64Suffix)) {
    std::string_view encoded(value);
    encoded.remove_prefix(kBase64Prefix.size());
    encoded.remove_suffix(kBase64Suffix.size());
    Result<std::string> decoded = decodeBase64(encoded);
    if (!decoded) return mismatch(fmt::format(kHeaderBase64Text, header, decoded.error().message()));
    value = std::move(decoded).value();
  }
  // The comparison uses the decoded text, while the message quotes the header as it was sent.
  if (value != body) return mismatch(fmt::format(kHeaderMismatchText, header, *sent, body));
  return std::nullopt;
}

}  // namespace

std::optional<RpcError> checkVersionHeader(const MirroredHeaders& headers, simdjson::dom::element message) {
  std::string_view named;
  // An absent member, or one that is not a string, counts as naming no revision, so there is
  // nothing to compare.
  if (!headers.protocolVersion ||
      message["params"]["_meta"][kProtocolVersionKey].get(named) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  return compareHeader("MCP-Protocol-Version", headers.protocolVersion, named, false);
}

std::optional<RpcError> checkHeaders(const MirroredHeaders& headers, const RequestEra& era,
                                     simdjson::dom::element message, std::string_view method) {
  // An absent version header also differs from kModernRevision, so a legacy request without one
  // passes here.
  if (era.era == Era::Legacy && headers.protocolVersion != kModernRevision) return std::nullopt;
  if (auto error = compareHeader("MCP-Protocol-Version", headers.protocolVersion, era.revision, false)) {
    return error;
  }
  if (auto error = compareHeader("Mcp-Method", headers.method, method, false)) return error;
  if (std::optional<std::string_view> member = nameMember(method)) {
    std::string_view body;  // not a string: compared as empty
    if (message["params"][*member].get(body) != simdjson::SUCCESS) body = {};
    if (auto error = compareHeader("Mcp-Name", headers.name, body, true)) return error;
  }
  return std::nullopt;
}

}  // namespace mcp
