#include "tests/jsonrpc_lines.h"

#include <fmt/format.h>

#include "json/document.h"
#include "json/writer.h"

namespace jsonrpc {

testproc::ProcessOptions stdioOptions(std::string registryUrl) {
  testproc::ProcessOptions options;
  options.args = {"stdio"};
  options.setEnv = {{"CORVANE_REGISTRY_URL", std::move(registryUrl)}};
  options.unsetEnv = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
  return options;
}

std::string jsonText(std::string_view text) {
  std::string out;
  json::appendString(out, text);
  return out;
}

std::string toolCall(int id, std::string_view name, std::string_view arguments) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":{},"arguments":{}}}}})", id,
      jsonText(name), arguments);
}

std::string resourceRead(int id, std::string_view uri) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"resources/read","params":{{"uri":{}}}}})", id,
                     jsonText(uri));
}

std::string ping(int id) { return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", id); }
std::string pong(int id) { return fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{}}}})", id); }

Reply readReply(const std::string& line) {
  Reply reply;
  Result<json::Document> document = json::Document::parse(line);
  if (!document) return reply;
  simdjson::dom::element root = document->root();
  reply.parsed = true;
  simdjson::dom::element id;
  if (root["id"].get(id) == simdjson::SUCCESS) reply.id = simdjson::minify(id);
  std::string_view text;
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

}  // namespace jsonrpc
