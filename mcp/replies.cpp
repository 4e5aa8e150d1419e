#include "mcp/replies.h"

#include "json/writer.h"

namespace mcp {

namespace {

constexpr std::string_view kJsonRpcVersion = "2.0";
constexpr std::string_view kParseErrorText = "Parse error";

// A number id goes back as the client wrote it (its digits, however many); any other id is written
// by the writing rules.
void writeId(json::Writer& writer, const json::Raw& id) {
  if (id.present && !id.text.empty() && id.element.is_number()) {
    writer.raw(id.text);
  } else if (id.present) {
    writer.element(id.element);
  } else {
    writer.null();
  }
}

}  // namespace

std::string resultReply(const json::Raw& id, std::string&& result) {
  // Built around the result where it lies: a result of many MB is not copied into a second buffer.
  std::string head;
  json::Writer writer(head);
  writer.beginObject().key("jsonrpc").string(kJsonRpcVersion).key("id");
  writeId(writer, id);
  writer.key("result");
  result.insert(0, head);
  result.push_back('}');
  return std::move(result);
}

std::string errorReply(const json::Raw& id, int code, std::string_view message, std::string_view data) {
  std::string out;
  json::Writer writer(out);
  writer.beginObject().key("jsonrpc").string(kJsonRpcVersion).key("id");
  writeId(writer, id);
  writer.key("error").beginObject().key("code").number(code).key("message").string(message);
  if (!data.empty()) writer.key("data").raw(data);
  writer.endObject().endObject();
  return out;
}

std::string errorReply(const json::Raw& id, const RpcError& error) {
  return errorReply(id, error.code, error.cause.message(), error.data);
}

std::string parseErrorReply() { return errorReply(json::Raw{}, code::kParseError, kParseErrorText); }

}  // namespace mcp
