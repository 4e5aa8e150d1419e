/*
 * Builds the JSON-RPC 2.0 lines that tests send or expect, and takes received ones apart. The
 * specific requests and replies format their inner part and pass it to request() or resultReply(),
 * which add the envelope. Plain strings are quoted by jsonText, but params, arguments and result
 * are inserted as given and must already be valid JSON. The builders add no newline, while the two
 * splitting functions at the end divide output at newlines.
 */
#include "tests/jsonrpc_lines.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "json/document.h"
#include "json/writer.h"
#include "tests/scoped_env.h"

namespace jsonrpc {

testproc::ProcessOptions stdioOptions(std::string registryUrl) {
  testproc::ProcessOptions options;
  options.args = {"stdio"};
  options.setEnv = {{"CORVANE_REGISTRY_URL", std::move(registryUrl)}};
  options.unsetEnv.assign(kProxyVariables.begin(), kProxyVariables.end());
  return options;
}

std::string jsonText(std::string_view text) {
  std::string out;
  json::appendString(out, text);
  return out;
}

std::string request(int id, std::string_view method, std::string_view params) {
  // Empty params leave the member out altogether. Doubled braces are how fmt writes a literal
  // brace.
  if (params.empty()) return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":{}}})", id, jsonText(method));
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":{},"params":{}}})", id, jsonText(method), params);
}

std::string initialize(std::string_view protocolVersion) {
  // The id is fixed at 1, so later requests in the same session need other ids to be told apart.
  return request(
      1, "initialize",
      fmt::format(
          R"({{"protocolVersion":{},"capabilities":{{}},"clientInfo":{{"name":"test","version":"1"}}}})",
          jsonText(protocolVersion)));
}

std::string toolCall(int id, std::string_view name, std::string_view arguments) {
  return request(id, "tools/call", fmt::format(R"({{"name":{},"arguments":{}}})", jsonText(name), arguments));
}

std::string resourceRead(int id, std::string_view uri) {
  return request(id, "resources/read", fmt::format(R"({{"uri":{}}})", jsonText(uri)));
}

std::string ping(int id) { return request(id, "ping"); }

std::string cancel(int id) {
  // A notification has no id of its own and so expects no reply; requestId names the call to be
  // stopped.
  return fmt::format(
      R"({{"jsonrpc":"2.0","method":"notifications/cancelled","params":{{"requestId":{},"reason":"user"}}}})",
      id);
}

std::string resultReply(int id, std::string_view result) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id, result);
}

std::string errorReply(int id, int code, std::string_view message) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":{},"message":{}}}}})", id, code,
                     jsonText(message));
}

std::string textReply(int id, std::string_view text) {
  return resultReply(id, R"({"content":[{"type":"text","text":)" + jsonText(text) + "}]}");
}

std::string pong(int id) { return resultReply(id, "{}"); }

Reply readReply(const std::string& line) {
  Reply reply;
  Result<json::Document> document = json::Document::parse(line);
  // A line that does not parse gives a default Reply, without the parsed mark.
  if (!document) return reply;
  simdjson::dom::element root = document->root();
  reply.parsed = true;
  simdjson::dom::element id;
  // Kept as JSON text, so the string "1" with its quotes stays distinct from the number 1.
  if (root["id"].get(id) == simdjson::SUCCESS) reply.id = simdjson::minify(id);
  std::string_view text;
  // An error at any step of a simdjson chain is carried to the end, so a missing member gives a
  // failed comparison, not an exception. Tool results use "content" and resource results
  // "contents".
  if (root["result"]["content"].at(0)["text"].get_string().get(text) == simdjson::SUCCESS ||
      root["result"]["contents"].at(0)["text"].get_string().get(text) == simdjson::SUCCESS) {
    reply.text = text;
  }
  int64_t code = 0;
  if (root["error"]["code"].get_int64().get(code) == simdjson::SUCCESS) {
    reply.errorCode = code;
    std::string_view message;
    if (root["error"]["message"].get_string().get(message) == simdjson::SUCCESS) reply.errorMessage = message;
  }
  return reply;
}

std::optional<double> numericId(std::string_view line) {
  Result<json::Value> parsed = json::parseValue(line);
  // A string or null id gives nullopt, just like a missing one.
  if (!parsed || parsed->asObject() == nullptr) return std::nullopt;
  auto member = parsed->asObject()->find("id");
  if (member == parsed->asObject()->end() || member->second.asNumber() == nullptr) return std::nullopt;
  return *member->second.asNumber();
}

std::vector<std::string> completeLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Text after the last newline is an unfinished line and is left out: "a\nb" gives "a" alone.
  for (size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    lines.emplace_back(text.substr(start, end - start));
  }
  return lines;
}

std::vector<std::string> replyLinesById(std::string_view out) {
  std::vector<std::pair<double, std::string>> lines;
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    // Here a last line without a newline does count, unlike in completeLines.
    if (end == std::string_view::npos) end = out.size();
    std::string line(out.substr(start, end - start));
    // Lines without a numeric id sort first, and the stable sort keeps them, and lines with equal
    // ids, in order of arrival.
    double id = numericId(line).value_or(-std::numeric_limits<double>::infinity());
    lines.emplace_back(id, std::move(line));
    start = end + 1;
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> sorted;
  for (auto& [id, line] : lines) sorted.push_back(std::move(line));
  return sorted;
}

}  // namespace jsonrpc
