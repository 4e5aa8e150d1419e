// What the 2026-07-28 era adds for the model, checked on the real server assembly over the interop
// fixtures: structured content that fits each tool's outputSchema and says what the text says,
// resource links that read back, the provider template's version completion, titles and
// instructions; and that the legacy era gets none of it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/server_assembly.h"
#include "json/document.h"
#include "json/writer.h"
#include "mcp/dispatcher.h"
#include "resources/provider_uri.h"
#include "tests/captured_log.h"
#include "tests/fake_http_sender.h"
#include "tests/run_async.h"

namespace {

// This member is what puts a request in the modern era: the same method sent without it gets the
// legacy answer. modernRequest adds it to each request it builds.
constexpr std::string_view kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
constexpr std::string_view kProviderTemplate =
    "registry://providers/{namespace}/name/{name}/version/{version}";

// The interop fixtures' routes as in-process answers ("TARGET file=PATH" or "TARGET body=TEXT").
FakeHttpSender::Answers interopAnswers() {
  // Answers are keyed by the whole request target, query string included, so "?offset=0" is part
  // of a key.
  FakeHttpSender::Answers answers;
  std::ifstream routes(std::string(CORVANE_TESTDATA_DIR) + "/interop/routes.txt");
  for (std::string line; std::getline(routes, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first blank only, so a body text may hold further blanks. Both "file=" and
    // "body=" are five characters long, hence substr(5).
    size_t blank = line.find(' ');
    std::string target = line.substr(0, blank);
    std::string rest = line.substr(blank + 1);
    if (rest.starts_with("file=")) answers[target] = testdataAnswer("interop/" + rest.substr(5));
    if (rest.starts_with("body=")) answers[target] = {.body = rest.substr(5)};
  }
  return answers;
}

std::string modernRequest(std::string_view method, std::string_view params) {
  // `params` is a run of JSON members without the surrounding braces. The comma is left out when
  // it is empty, because _meta then stands alone. Doubled braces are how fmt writes a literal one.
  return fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"{}","params":{{{}{}{}}}}})", method, params,
                     params.empty() ? "" : ",", kModernMeta);
}

std::string legacyRequest(std::string_view method, std::string_view params) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"{}","params":{{{}}}}})", method, params);
}

// Null for a value that is no object as well as for a missing member. The pointer leads into
// `value`, so the value must outlive it.
const json::Value* member(const json::Value& value, std::string_view name) {
  const json::Object* object = value.asObject();
  if (object == nullptr) return nullptr;
  auto it = object->find(name);
  return it == object->end() ? nullptr : &it->second;
}

// A missing or non-string member gives a fixed marker and not "", so tests can tell absent from
// empty, and comparisons with real text fail visibly.
std::string text(const json::Value& value, std::string_view name) {
  const json::Value* found = member(value, name);
  return found != nullptr && found->asString() != nullptr ? *found->asString() : std::string("<none>");
}

const json::Array& array(const json::Value& value, std::string_view name) {
  // The result is a reference, so the empty answer has to be an object that lasts. In the other
  // case the reference leads into `value`, which must live as long as the result is used.
  static const json::Array kNone;
  const json::Value* found = member(value, name);
  return found != nullptr && found->asArray() != nullptr ? *found->asArray() : kNone;
}

// How `value` breaks `schema` (type, properties, required, items), at `path`; "" when it fits.
std::string schemaViolation(const json::Value& schema, const json::Value& value, const std::string& path) {
  // Stops at the first violation and names its place, for example
  // "structuredContent.modules[2].downloads is not of type number". A schema without a type
  // accepts whatever it is given; a type name not listed here, such as "integer", is reported as a
  // violation.
  const std::string type = text(schema, "type");
  const bool fits =
      type == "<none>" || (type == "object" && value.asObject() != nullptr) ||
      (type == "array" && value.asArray() != nullptr) || (type == "string" && value.asString() != nullptr) ||
      (type == "number" && value.asNumber() != nullptr) || (type == "boolean" && value.asBool() != nullptr);
  if (!fits) return path + " is not of type " + type;
  for (const json::Value& name : array(schema, "required")) {
    // A value that is no object has no members, so it counts as lacking the first required name.
    if (member(value, *name.asString()) == nullptr) return path + " lacks " + *name.asString();
  }
  if (const json::Value* properties = member(schema, "properties")) {
    for (const auto& [name, propertySchema] : *properties->asObject()) {
      const json::Value* property = member(value, name);
      // An absent property is fine at this point, since the required ones were checked above.
      if (property == nullptr) continue;
      std::string violation = schemaViolation(propertySchema, *property, path + "." + name);
      if (!violation.empty()) return violation;
    }
  }
  if (const json::Value* items = member(schema, "items")) {
    // Depends on the type check above: a schema that has "items" must also declare the type
    // "array", because the element list is dereferenced without another test.
    const json::Array& elements = *value.asArray();
    for (size_t i = 0; i < elements.size(); ++i) {
      std::string violation = schemaViolation(*items, elements[i], fmt::format("{}[{}]", path, i));
      if (!violation.empty()) return violation;
    }
  }
  return {};
}

// Every match of the first group of `pattern` in `text`, in order.
std::vector<std::string> captures(const std::string& text, const std::string& pattern) {
  // In these patterns "." does not match a line break, so "(.*)\n" captures the rest of one line.
  std::vector<std::string> found;
  const std::regex expression(pattern);
  // A default-constructed iterator marks the end of the matches. `expression` is a named object
  // because the iterator keeps a pointer to it.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), expression); it != std::sregex_iterator();
       ++it)
    found.push_back((*it)[1].str());
  return found;
}

// The counterpart of captures(): one side lists a field from the structured items, the other the
// same field from the text, and comparing the two lists checks count, order and values at once. A
// missing member still takes its place in the list, as the marker.
std::vector<std::string> column(const json::Array& items, std::string_view name) {
  std::vector<std::string> values;
  for (const json::Value& item : items) values.push_back(text(item, name));
  return values;
}

// Builds the server as the application does, with a registry that answers from memory. Tests send
// it JSON request lines and read the parsed replies.
class ModernToolResults : public ::testing::Test {
 protected:
  ModernToolResults() {
    // The map is moved into the registry at the end of this constructor, so additional answers
    // have to be put in before that.
    FakeHttpSender::Answers answers = interopAnswers();
    // The documents and modules the fixtures list but do not hold, so that every link reads back.
    answers["/v2/provider-docs/8894604"] = testdataAnswer("interop/doc-9000001.json");
    // One module file serves several IDs. That is enough because the link tests compare a resource
    // read with a tool call for the same ID, not the text with the ID.
    answers["/v1/modules/someone/vpc-lite/aws/1.0.0?offset=0"] =
        testdataAnswer("interop/module-quillon-vpc-aws-5.1.0.json");
    answers["/v1/modules/acme/network-vpc/aws/0.3.2?offset=0"] =
        testdataAnswer("interop/module-quillon-vpc-aws-5.1.0.json");
    std::string versions;
    // Gives 1.0.0, 1.1.1, 1.2.2, 1.0.3 and so on up to 1.2.149, so there are 50 versions under
    // each of three minor numbers and the list is not in version order.
    for (int patch = 0; patch < 150; ++patch)
      versions += fmt::format(R"({}"1.{}.{}")", patch ? "," : "", patch % 3, patch);
    // Four more make 154 in total. "10.0.0" would sort below "2.0.0" as text, "2.0.0-rc1" tests
    // the place of pre-releases, and "nightly" is no version number.
    answers["/v1/providers/big/many"] = {.body = R"({"version":"1.2.149","versions":[)" + versions +
                                                 R"(,"2.0.0-rc1","2.0.0","nightly","10.0.0"]})"};
    answers["/v1/providers/down/here"] = {.status = 500, .body = "{}"};
    // A module ID with bytes a URI escapes, and a fifth "/" that belongs to the version.
    answers["/v1/modules/odd/na%20me/aws/1.0.0%2Fextra?offset=0"] =
        testdataAnswer("interop/module-quillon-vpc-aws-5.1.0.json");
    registry_ = std::make_unique<FakeRegistryApi>(std::move(answers), log_.logger());
    // server_ already exists here because its member initialiser runs before the constructor's
    // body.
    app::registryInit(*server_, registry_->api, log_.logger());
  }

  // The reply's result (or error) to one request line.
  json::Value send(const std::string& line) {
    // A new Call for each line, so requests sent by one test share the server but no per-call
    // state.
    calls::Call call("1");
    Result<json::Document> document = json::Document::parse(line);
    EXPECT_TRUE(document.ok()) << line;
    mcp::Dispatched dispatched =
        runAsync(mcp::dispatch(mcp::RequestContext{server_.get(), nullptr, &call}, document->root()));
    // A request without a reply is read as JSON null, and send() then returns null, in which
    // member() finds nothing.
    Result<json::Value> reply = json::parseValue(dispatched.reply.value_or("null"));
    EXPECT_TRUE(reply.ok()) << line;
    if (const json::Value* result = member(*reply, "result")) return *result;
    // An error keeps its "error" wrapper while a result is returned bare, so a test can tell them
    // apart by looking for that member.
    if (const json::Value* error = member(*reply, "error")) return json::Object{{"error", *error}};
    return nullptr;
  }

  // `arguments` is a complete JSON object pasted in unchanged, unlike the brace-less members that
  // modernRequest takes.
  json::Value modernCall(std::string_view tool, std::string_view arguments) {
    return send(modernRequest("tools/call", fmt::format(R"("name":"{}","arguments":{})", tool, arguments)));
  }

  json::Value toolsByName() {
    json::Object tools;
    // Kept in a named variable because array() returns a reference into it, which the loop uses.
    const json::Value listed = send(modernRequest("tools/list", ""));
    for (const json::Value& tool : array(listed, "tools")) tools.insert_or_assign(text(tool, "name"), tool);
    return tools;
  }

  CapturedLog log_;
  std::unique_ptr<FakeRegistryApi> registry_;
  // Declared last and so destroyed first, before the registry and the log that were handed to it.
  std::unique_ptr<mcp::ProtocolServer> server_ = app::NewServer("0.1.0");
};

// One tool call together with the check that fits its result. `agrees` is a plain function
// pointer, so the lambdas in the table cannot capture anything.
struct ToolCase {
  const char* tool;
  const char* arguments;
  // Checks that the structured content states the facts of the text.
  void (*agrees)(const std::string& text, const json::Value& structured);
};

// A listing's text after its legend (which names the fields), where the items are.
std::string items(const std::string& text) {
  // Without the rule the result is empty, so captures() finds nothing and the comparison fails as
  // soon as the structured side lists an item. Searching the whole text would pick up the legend's
  // own field lines.
  size_t rule = text.find("\n---\n");
  return rule == std::string::npos ? std::string() : text.substr(rule);
}

void documentsAgree(const std::string& whole, const json::Value& structured) {
  // The local name `text` hides the helper function, which is why the helper is called as ::text
  // below.
  const std::string text = items(whole);
  const json::Array& documents = array(structured, "documents");
  EXPECT_EQ(column(documents, "providerDocID"), captures(text, "- providerDocID: (.*)\n"));
  EXPECT_EQ(column(documents, "title"), captures(text, "- Title: (.*)\n"));
  EXPECT_EQ(column(documents, "category"), captures(text, "- Category: (.*)\n"));
  // Two empty lists are equal, so without this line the comparisons above would pass on a listing
  // that shows nothing.
  EXPECT_FALSE(documents.empty());
  const json::Value& provider = *member(structured, "provider");
  // Searched in the whole text, because this line stands outside the part that items() keeps.
  EXPECT_NE(whole.find(fmt::format("Corvane provider {}/{} version: {}\n", ::text(provider, "namespace"),
                                   ::text(provider, "name"), ::text(provider, "version"))),
            std::string::npos);
}

const ToolCase kToolCases[] = {
    {"resolveProviderDocID",
     R"({"providerName":"aws","providerNamespace":"quillon","serviceSlug":"s3_bucket","providerVersion":"latest"})",
     documentsAgree},
    // Without a namespace: the fallback one, named in the structured provider as in the text.
    {"resolveProviderDocID", R"({"providerName":"aws","providerNamespace":"","serviceSlug":"s3"})",
     documentsAgree},
    {"resolveProviderDocID",
     R"({"providerName":"aws","providerNamespace":"quillon","serviceSlug":"aws","providerDataType":"guides","providerVersion":"5.31.0"})",
     documentsAgree},
    {"resolveProviderDocID",
     R"({"providerName":"aws","providerNamespace":"quillon","serviceSlug":"aws","providerDataType":"overview"})",
     [](const std::string& text, const json::Value& structured) {
       // An overview is not a listing: the document comes in "overview", the list stays empty, and
       // the text is a fixed heading followed by that same document.
       EXPECT_TRUE(array(structured, "documents").empty());
       EXPECT_EQ(text, "# aws provider docs\n\n" + ::text(structured, "overview"));
       EXPECT_EQ(::text(structured, "category"), "overview");
     }},
    {"getProviderDocs", R"({"providerDocID":"8894603"})",
     [](const std::string& text, const json::Value& structured) {
       // Here the structured content repeats the text in full, so equality is checked and not just
       // containment.
       EXPECT_EQ(::text(structured, "content"), text);
       EXPECT_EQ(::text(structured, "providerDocID"), "8894603");
       EXPECT_NE(text.find(::text(structured, "title")), std::string::npos);
     }},
    {"searchModules", R"({"moduleQuery":"aws vpc"})",
     [](const std::string& whole, const json::Value& structured) {
       const std::string text = items(whole);
       const json::Array& modules = array(structured, "modules");
       EXPECT_EQ(column(modules, "moduleID"), captures(text, "- moduleID: (.*)\n"));
       EXPECT_EQ(column(modules, "description"), captures(text, "- Description: (.*)\n"));
       EXPECT_EQ(column(modules, "published"), captures(text, "- Published: (.*)\n"));
       std::vector<std::string> downloads, verified;
       for (const json::Value& module : modules) {
         // Numbers and booleans are written back as text so that they can be compared with the
         // captured strings.
         downloads.push_back(fmt::format("{}", *member(module, "downloads")->asNumber()));
         verified.push_back(*member(module, "verified")->asBool() ? "true" : "false");
       }
       EXPECT_EQ(downloads, captures(text, "- Downloads: (.*)\n"));
       EXPECT_EQ(verified, captures(text, "- Verified: (.*)\n"));
       EXPECT_EQ(modules.size(), 3u);
     }},
    {"moduleDetails", R"({"moduleID":"quillon/vpc/aws/5.1.0"})",
     [](const std::string& text, const json::Value& structured) {
       EXPECT_EQ(::text(structured, "moduleID"), "quillon/vpc/aws/5.1.0");
       // Rows are collected in the order inputs, outputs, provider dependencies, which has to be
       // the order of the tables in the text, since the two lists are compared position by
       // position.
       std::vector<std::string> rows;
       for (const json::Value& input : array(structured, "inputs"))
         rows.push_back(::text(input, "name") + " | " + ::text(input, "type"));
       for (const json::Value& output : array(structured, "outputs"))
         rows.push_back(::text(output, "name") + " | " + ::text(output, "description"));
       for (const json::Value& dependency : array(structured, "providerDependencies"))
         rows.push_back(::text(dependency, "name") + " | " + ::text(dependency, "namespace"));
       // Every table row of the text, and only those, is one of the structured items.
       EXPECT_EQ(rows, captures(text, "\n\\| ((?!Name |---)[^|]+ \\| [^|]+) \\|"));
       EXPECT_EQ(column(array(structured, "examples"), "name"), captures(text, "\n#### (.*)\n"));
       EXPECT_FALSE(array(structured, "inputs").empty());
     }},
};

TEST_F(ModernToolResults, StructuredContentFitsTheOutputSchemaAndStatesTheFactsOfTheText) {
  // Held for the whole loop because `tool` and `schema` point into it.
  const json::Value tools = toolsByName();
  for (const ToolCase& c : kToolCases) {
    SCOPED_TRACE(fmt::format("{} {}", c.tool, c.arguments));
    const json::Value* tool = member(tools, c.tool);
    ASSERT_NE(tool, nullptr);
    const json::Value* schema = member(*tool, "outputSchema");
    ASSERT_NE(schema, nullptr);
    EXPECT_EQ(text(*schema, "type"), "object");

    const json::Value result = modernCall(c.tool, c.arguments);
    // Success is marked by the absence of isError. The assertion prints the entire result, as the
    // error message is in there.
    ASSERT_EQ(member(result, "isError"), nullptr) << json::toJson(result);
    const json::Value* structured = member(result, "structuredContent");
    ASSERT_NE(structured, nullptr);
    EXPECT_EQ(schemaViolation(*schema, *structured, "structuredContent"), "");

    // The text is the legacy era's, which gets no structured content and no links.
    const json::Value legacy =
        send(legacyRequest("tools/call", fmt::format(R"("name":"{}","arguments":{})", c.tool, c.arguments)));
    EXPECT_EQ(member(legacy, "structuredContent"), nullptr);
    // Exactly one block means the text alone, so this is also the check that the legacy era gets
    // no links.
    ASSERT_EQ(array(legacy, "content").size(), 1u);
    const std::string legacyText = text(array(legacy, "content")[0], "text");
    ASSERT_FALSE(array(result, "content").empty());
    // The text comes first in the modern result and equals the legacy one, so the facts checked
    // against it hold for both eras.
    EXPECT_EQ(text(array(result, "content")[0], "text"), legacyText);
    c.agrees(legacyText, *structured);
  }
}

TEST_F(ModernToolResults, FailedCallsCarryNoStructuredContentNorLinks) {
  for (const auto& [tool, arguments] : std::vector<std::pair<std::string, std::string>>{
           {"getProviderDocs", R"({"providerDocID":"0000000"})"},
           {"moduleDetails", R"({"moduleID":"nobody/none/aws/0.0.1"})"},
           {"searchModules", R"({"moduleQuery":"nothing here"})"},
           {"resolveProviderDocID",
            R"({"providerName":"aws","providerNamespace":"quillon","serviceSlug":"zzz"})"}}) {
    const json::Value result = modernCall(tool, arguments);
    // Tests that the member is present, whatever its value, matching the success test that asks
    // for its absence.
    EXPECT_EQ(member(result, "isError") != nullptr, true) << tool << ": " << json::toJson(result);
    EXPECT_EQ(member(result, "structuredContent"), nullptr) << tool;
    // One block is the error text; a link would be a second one.
    EXPECT_EQ(array(result, "content").size(), 1u) << tool;
  }
}

// Each link of a listing reads back, in this era only, as exactly what the tool answers for its ID.
TEST_F(ModernToolResults, EveryLinkReadsBackAsTheToolsTextForItsID) {
  // A listing call paired with the tool that fetches one listed item. arguments_of turns a
  // structured item into the arguments for that fetch.
  struct LinkCase {
    const char* tool;
    const char* arguments;
    const char* readTool;  // the tool that answers for one listed item
    std::string (*arguments_of)(const json::Value& item);
    const char* items;  // the structured member listing the items
  };
  const LinkCase cases[] = {
      {"resolveProviderDocID",
       R"({"providerName":"aws","providerNamespace":"quillon","serviceSlug":"s3_bucket"})", "getProviderDocs",
       [](const json::Value& doc) {
         return fmt::format(R"({{"providerDocID":"{}"}})", text(doc, "providerDocID"));
       },
       "documents"},
      {"searchModules", R"({"moduleQuery":"aws vpc"})", "moduleDetails",
       [](const json::Value& module) {
         return fmt::format(R"({{"moduleID":"{}"}})", text(module, "moduleID"));
       },
       "modules"},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.tool);
    const json::Value result = modernCall(c.tool, c.arguments);
    const json::Array& content = array(result, "content");
    const json::Array& items = array(*member(result, "structuredContent"), c.items);
    // Block 0 is the text and the links follow in the order of the items, so item i belongs to
    // content[i + 1].
    ASSERT_EQ(content.size(), 1 + items.size());
    EXPECT_EQ(text(content[0], "type"), "text");
    for (size_t i = 0; i < items.size(); ++i) {
      const json::Value& link = content[i + 1];
      EXPECT_EQ(text(link, "type"), "resource_link");
      EXPECT_EQ(text(link, "mimeType"), "text/markdown");
      EXPECT_NE(text(link, "title"), "<none>");
      const std::string uri = text(link, "uri");
      const json::Value read =
          send(modernRequest("resources/read", fmt::format(R"("uri":{})", json::toJson(uri))));
      ASSERT_EQ(array(read, "contents").size(), 1u) << uri << ": " << json::toJson(read);
      const json::Value tool = modernCall(c.readTool, c.arguments_of(items[i]));
      // Compares the two routes to the same item: the resource read through its link and the tool
      // call with its ID.
      EXPECT_EQ(text(array(read, "contents")[0], "text"), text(array(tool, "content")[0], "text")) << uri;
      // The reply names the URI exactly as it was asked for.
      EXPECT_EQ(text(array(read, "contents")[0], "uri"), uri);

      const json::Value legacy =
          send(legacyRequest("resources/read", fmt::format(R"("uri":{})", json::toJson(uri))));
      // The legacy era does not know these resources and refuses with a message that quotes the
      // URI.
      EXPECT_EQ(text(*member(legacy, "error"), "message"),
                fmt::format("handler not found for resource URI '{}': resource not found", uri));
    }
  }
  // A document the registry does not have is a missing resource here.
  const json::Value missing =
      send(modernRequest("resources/read", R"("uri":"registry://provider-docs/0000000")"));
  // The lookup failure reaches the client as a JSON-RPC error, with the invalid-params code, and
  // not as empty contents.
  EXPECT_EQ(*member(*member(missing, "error"), "code")->asNumber(), -32602) << json::toJson(missing);
}

TEST_F(ModernToolResults, AModuleLinkWithEscapedPartsReadsBackTheSameModule) {
  // The first three slashes separate the parts and the rest is the version. So "1.0.0/extra" is
  // one part whose slash has to become %2F, while the blank in "na me" becomes %20.
  const std::string uri = resources::moduleVersionUri("odd/na me/aws/1.0.0/extra");
  EXPECT_EQ(uri, "registry://modules/odd/na%20me/aws/1.0.0%2Fextra");
  const json::Value read =
      send(modernRequest("resources/read", fmt::format(R"("uri":{})", json::toJson(uri))));
  // The tool takes the plain ID and the resource takes the escaped URI, yet both must lead to the
  // same registry request for the texts to agree.
  const json::Value tool = modernCall("moduleDetails", R"({"moduleID":"odd/na me/aws/1.0.0/extra"})");
  ASSERT_EQ(array(read, "contents").size(), 1u) << json::toJson(read);
  EXPECT_EQ(text(array(read, "contents")[0], "text"), text(array(tool, "content")[0], "text"));
  // Shows that the texts compared above come from a module that was found; two equal error
  // messages would have matched as well.
  EXPECT_NE(text(array(tool, "content")[0], "text").find("# registry://modules/quillon/vpc"),
            std::string::npos);
}

TEST_F(ModernToolResults, ProviderVersionCompletion) {
  // `context` carries its own leading comma, or is empty when the request has none. The reply is
  // returned as JSON text, so the cases compare it whole.
  auto complete = [&](std::string_view ref, std::string_view argument, std::string_view context) {
    return json::toJson(send(modernRequest(
        "completion/complete", fmt::format(R"("ref":{},"argument":{}{})", ref, argument, context))));
  };
  const std::string provider = fmt::format(R"({{"type":"ref/resource","uri":"{}"}})", kProviderTemplate);
  const std::string aws = R"(,"context":{"arguments":{"namespace":"quillon","name":"aws"}})";
  const std::string many = R"(,"context":{"arguments":{"namespace":"big","name":"many"}})";
  std::string onePointTwo;  // the 1.2.x versions of the 150, newest first
  // Counting down from 149 by 3 visits the patch numbers whose minor number is 2, ending at 1.2.2:
  // 50 versions.
  for (int patch = 149; patch >= 0; patch -= 3)
    onePointTwo += fmt::format(R"({}"1.2.{}")", onePointTwo.empty() ? "" : ",", patch);
  auto completion = [](std::string_view values, int total, bool hasMore) {
    // The complete expected result, server info included. The members stand in alphabetical order,
    // as the writer puts them out, because the comparison is textual.
    return fmt::format(
        R"({{"_meta":{{"io.modelcontextprotocol/serverInfo":{{"name":"corvane-mcp-server","version":"0.1.0"}}}},"completion":{{"hasMore":{},"total":{},"values":[{}]}},"resultType":"complete"}})",
        hasMore, total, values);
  };
  auto error = [](int code, std::string_view message) {
    // Has the same "error" wrapper that send() puts around a refused request.
    return fmt::format(R"({{"error":{{"code":{},"message":"{}"}}}})", code, message);
  };
  struct Case {
    const char* label;
    std::string ref, argument, context, expected;
  };
  // The prefix is compared as text, so "5.3" finds 5.31.0 and 5.30.0. An unknown provider gives an
  // empty list because the user may still be typing, whereas a registry failure with status 500 is
  // an error. The 50 matches for "1.2" stay under the limit of a hundred, so hasMore is false.
  const std::vector<Case> cases = {
      {"newest first, by the typed prefix", provider, R"({"name":"version","value":"5.3"})", aws,
       completion(R"("5.31.0","5.30.0")", 2, false)},
      {"a prefix nothing starts with", provider, R"({"name":"version","value":"6"})", aws,
       completion("", 0, false)},
      {"the matching ones, all of them", provider, R"({"name":"version","value":"1.2"})", many,
       completion(onePointTwo, 50, false)},
      {"names are not listed", provider, R"({"name":"name","value":"a"})", aws, completion("", 0, false)},
      {"an unknown provider has no versions", provider, R"({"name":"version","value":""})",
       R"(,"context":{"arguments":{"namespace":"nobody","name":"none"}})", completion("", 0, false)},
      {"unknown argument", provider, R"({"name":"flavour","value":""})", aws,
       error(-32602,
             "unknown argument 'flavour' of the provider template: expected namespace, name or version")},
      {"no context", provider, R"({"name":"version","value":""})", "",
       error(-32602, "completing version needs namespace and name in context.arguments")},
      {"a context without the name", provider, R"({"name":"version","value":""})",
       R"(,"context":{"arguments":{"namespace":"quillon"}})",
       error(-32602, "completing version needs namespace and name in context.arguments")},
      {"unknown template", R"({"type":"ref/resource","uri":"registry://nothing/{x}"})",
       R"({"name":"x","value":""})", "",
       error(-32602, "resource template 'registry://nothing/{x}' not found")},
      {"a template without completion",
       R"({"type":"ref/resource","uri":"registry://provider-docs/{providerDocID}"})",
       R"({"name":"providerDocID","value":""})", "",
       error(-32602, "resource template 'registry://provider-docs/{providerDocID}' completes no argument")},
      {"prompts", R"({"type":"ref/prompt","name":"review"})", R"({"name":"x","value":""})", "",
       error(-32602, "prompt 'review' not found")},
      {"a failing registry", provider, R"({"name":"version","value":""})",
       R"(,"context":{"arguments":{"namespace":"down","name":"here"}})",
       error(-32603, "latest provider version API request: error: 500 Internal Server Error")},
  };
  for (const Case& c : cases) EXPECT_EQ(complete(c.ref, c.argument, c.context), c.expected) << c.label;

  // More than a hundred: the newest hundred, releases before their pre-releases, texts that are no
  // version number last.
  Result<json::Value> reply = json::parseValue(complete(provider, R"({"name":"version","value":""})", many));
  ASSERT_TRUE(reply.ok());
  const json::Value& listed = *member(*reply, "completion");
  std::vector<std::string> values;
  for (const json::Value& value : array(listed, "values")) values.push_back(*value.asString());
  // `total` counts the matches, 150 generated and 4 added, not the hundred that are returned.
  EXPECT_EQ(*member(listed, "total")->asNumber(), 154);
  EXPECT_EQ(*member(listed, "hasMore")->asBool(), true);
  ASSERT_EQ(values.size(), 100u);
  // Numeric order puts 10.0.0 ahead of 2.0.0, and the release ahead of its own pre-release.
  // "nightly" sorts last and falls outside the hundred.
  EXPECT_EQ((std::vector<std::string>(values.begin(), values.begin() + 4)),
            (std::vector<std::string>{"10.0.0", "2.0.0", "2.0.0-rc1", "1.2.149"}));
  // Three versions come before the 1.x ones, and the 50 of 1.2.x make 53. The remaining 47 places
  // go to 1.1.148, 1.1.145 and so on, and the 47th is 148 - 46 * 3 = 10.
  EXPECT_EQ(values.back(), "1.1.10");

  // The legacy era has no completion.
  EXPECT_EQ(json::toJson(send(legacyRequest("completion/complete", R"("ref":{},"argument":{})"))),
            error(-32601, "Method completion/complete not found"));
}

TEST_F(ModernToolResults, TitlesInstructionsAndCapabilitiesInThisEraOnly) {
  const json::Value discover = send(modernRequest("server/discover", ""));
  // The exact text is compared, so announcing a further capability, or dropping one, has to be
  // reflected here.
  EXPECT_EQ(json::toJson(*member(discover, "capabilities")),
            R"({"completions":{},"logging":{},"resources":{},"tools":{}})");
  const std::string instructions = text(discover, "instructions");
  // The order of work: each lookup before the fetch that needs its ID, and the namespace fallback.
  EXPECT_LT(instructions.find("resolveProviderDocID"), instructions.find("getProviderDocs"));
  EXPECT_LT(instructions.find("searchModules"), instructions.find("moduleDetails"));
  EXPECT_NE(instructions.find("\"quillon\" namespace"), std::string::npos);

  for (const char* method : {"tools/list", "resources/list", "resources/templates/list"}) {
    const json::Value modern = send(modernRequest(method, ""));
    const json::Value legacy = send(legacyRequest(method, ""));
    // The name of the member that holds the list in each method's result.
    const std::string key = std::string(method) == "tools/list"       ? "tools"
                            : std::string(method) == "resources/list" ? "resources"
                                                                      : "resourceTemplates";
    // A set drops duplicates, so its size equals the number of items only when the titles are
    // distinct. An item without a title would add the marker, which is checked for separately.
    std::set<std::string> titles;
    for (const json::Value& item : array(modern, key)) titles.insert(text(item, "title"));
    EXPECT_EQ(titles.count("<none>"), 0u) << method;
    EXPECT_EQ(titles.size(), array(modern, key).size()) << method << ": titles are not distinct";
    for (const json::Value& item : array(legacy, key)) {
      EXPECT_EQ(member(item, "title"), nullptr) << method;
      EXPECT_EQ(member(item, "outputSchema"), nullptr) << method;
    }
  }
  // The modern era lists three templates and the legacy era one, so adding a template means
  // deciding which era shows it and updating these counts.
  EXPECT_EQ(array(send(modernRequest("resources/templates/list", "")), "resourceTemplates").size(), 3u);
  EXPECT_EQ(array(send(legacyRequest("resources/templates/list", "")), "resourceTemplates").size(), 1u);
  EXPECT_EQ(text(*member(toolsByName(), "resolveProviderDocID"), "title"), "Resolve provider document ID");
}

}  // namespace
