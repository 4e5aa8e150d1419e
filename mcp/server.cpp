/*
 * Keeps the state that requests and transports share: the catalogue of tools, resources and
 * templates, the registered sessions, the calls in flight and each session's queue of notification
 * lines. A registration changes its map under an exclusive lock, releases it, and then queues a
 * list-changed line for the initialized sessions if that capability announces changes. Transports
 * drain those lines by polling or by a blocking wait until the queue is closed. Catalogue lookups
 * take shared locks and hand out copies or shared pointers, so a result stays usable after the
 * lock is gone.
 */
#include "mcp/server.h"

#include <algorithm>

#include "json/writer.h"
#include "mcp/catalogue_json.h"
#include "mcp/uri_template.h"

namespace mcp {

namespace {

constexpr std::string_view kToolsListChanged = "notifications/tools/list_changed";
constexpr std::string_view kResourcesListChanged = "notifications/resources/list_changed";

// The projections of the entries that `keep` accepts, sorted by name.
template <class Item, class Map, class Project, class Keep>
std::vector<Item> sortedByName(const Map& entries, Project project, Keep keep) {
  std::vector<Item> items;
  items.reserve(entries.size());
  for (const auto& [key, entry] : entries) {
    // Filtering comes before projecting, so a rejected entry is never copied.
    if (keep(entry)) items.push_back(project(entry));
  }
  // Names need not be unique, since these maps are keyed by URI; entries with equal names keep the
  // map's order, which makes repeated listings agree.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  return items;
}

}  // namespace

// The same id may be in flight more than once: each call gets its own entry, and the returned
// handle tells them apart.
InFlightRequests::Handle InFlightRequests::begin(const std::string& idKey,
                                                 std::shared_ptr<calls::Call> call) {
  std::lock_guard lock(mutex_);
  return requests_.emplace(idKey, std::move(call));
}

// Erases by handle, not by id, so another call under the same id stays registered. Each handle may
// be ended once only, because erasing invalidates it.
void InFlightRequests::end(Handle handle) {
  std::lock_guard lock(mutex_);
  requests_.erase(handle);
}

// Stops every call under the id and does nothing for an unknown one. Entries stay until their own
// end(). The lock is held while stop() runs, so nothing it triggers directly may come back into
// end(), which would change the map during the walk.
void InFlightRequests::cancel(const std::string& idKey) {
  std::lock_guard lock(mutex_);
  auto [first, last] = requests_.equal_range(idKey);
  for (auto it = first; it != last; ++it) it->second->stop(calls::StopReason::Cancelled);
}

void InFlightRequests::stopAll(calls::StopReason reason) {
  std::lock_guard lock(mutex_);
  for (auto& [id, call] : requests_) call->stop(reason);
}

std::size_t InFlightRequests::size() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// The method is written as a JSON string, but params go in raw and must already be valid JSON
// text.
std::string notificationLine(std::string_view method, std::string_view params) {
  std::string out;
  json::Writer(out)
      .beginObject()
      .key("jsonrpc")
      .string("2.0")
      .key("method")
      .string(method)
      .key("params")
      .raw(params)
      .endObject();
  return out;
}

void SessionRecord::setLogLevel(int severity) {
  // Stored before the hook runs, so a hook that reads the level sees the new one.
  logLevel_.store(severity);
  if (onLogLevel) onLogLevel(severity);
}

bool SessionRecord::queueNotification(std::string line) {
  {
    std::lock_guard lock(mutex_);
    // When the queue is full the new line is refused and the waiting ones are kept; false tells
    // the caller it was dropped.
    if (closed_ || pending_.size() >= kNotificationQueueSize) return false;
    pending_.push_back(std::move(line));
  }
  ready_.notify_one();
  // Called after the lock is released, so the hook may itself call takeNotification().
  if (onNotification) onNotification();
  return true;
}

// Never waits. An empty result means either nothing queued or a closed queue, and lines still
// queued at closing are not handed out.
std::optional<std::string> SessionRecord::takeNotification() {
  std::lock_guard lock(mutex_);
  if (closed_ || pending_.empty()) return std::nullopt;
  std::string line = std::move(pending_.front());
  pending_.pop_front();
  return line;
}

std::optional<std::string> SessionRecord::nextNotification() {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wakeups and against a line another consumer took first.
  // Past the closed check below, the queue is certain to hold a line, so front() is valid.
  ready_.wait(lock, [this] { return closed_ || !pending_.empty(); });
  if (closed_) return std::nullopt;
  std::string method = std::move(pending_.front());
  pending_.pop_front();
  return method;
}

void SessionRecord::closeNotifications() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Wakes every waiter, since each one blocked in nextNotification() has to see the closing and
  // return.
  ready_.notify_all();
}

ServerOption withToolCapabilities(bool listChanged) {
  return
      [listChanged](ProtocolServer& server) { server.capabilities().tools = ToolsCapability{listChanged}; };
}

ServerOption withResourceCapabilities(bool subscribe, bool listChanged) {
  return [subscribe, listChanged](ProtocolServer& server) {
    server.capabilities().resources = ResourcesCapability{subscribe, listChanged};
  };
}

ServerOption withLogging() {
  return [](ProtocolServer& server) { server.capabilities().logging = true; };
}

ProtocolServer::ProtocolServer(std::string name, std::string version, std::vector<ServerOption> options)
    : name_(std::move(name)), version_(std::move(version)) {
  // Options run in the order given, so for the same capability the last one wins:
  // withToolCapabilities(true) followed by withToolCapabilities(false) leaves listChanged false.
  for (const ServerOption& option : options) option(*this);
}

void ProtocolServer::registerTool(ToolEntry entry) {
  // Registering a tool is enough to offer the capability; settings already made by an option are
  // kept.
  if (!capabilities_.tools) capabilities_.tools = ToolsCapability{};
  {
    std::unique_lock lock(toolsMutex_);
    // The key is copied out first because the entry is moved from in the next statement.
    std::string key = entry.tool.name;
    // A tool of the same name is replaced, while a caller still holding the old entry from
    // findTool() keeps it alive and unchanged.
    tools_.insert_or_assign(std::move(key), std::make_shared<const ToolEntry>(std::move(entry)));
    // The listing is rebuilt into a new vector and then swapped in, never edited in place, so
    // readers holding the earlier one are undisturbed. Each tool is serialized here once per era,
    // which spares every tools/list that work.
    auto listed = std::make_shared<std::vector<ListedTool>>();
    listed->reserve(tools_.size());
    for (const auto& [name, tool] : tools_) {
      std::string json;
      appendToolJson(json, tool->tool);
      std::string modernJson;
      json::Writer modern(modernJson);
      writeTool(modern, tool->tool, Era::Modern);
      listed->push_back({name, std::move(json), std::move(modernJson)});
    }
    listedTools_ = std::move(listed);
  }
  // Sent once the tools lock is released, so a client that reacts at once finds the new listing.
  if (capabilities_.tools->listChanged) notifyInitializedSessions(std::string(kToolsListChanged));
}

void ProtocolServer::registerResource(FixedResourceEntry entry) {
  if (!capabilities_.resources) capabilities_.resources = ResourcesCapability{};
  {
    std::unique_lock lock(resourcesMutex_);
    std::string key = entry.resource.uri;
    // Keyed by URI: the same URI replaces the entry, while two resources sharing a name both stay.
    resources_.insert_or_assign(std::move(key), std::move(entry));
  }
  if (capabilities_.resources->listChanged) notifyInitializedSessions(std::string(kResourcesListChanged));
}

void ProtocolServer::registerTemplate(TemplateEntry entry) {
  if (!capabilities_.resources) capabilities_.resources = ResourcesCapability{};
  {
    std::unique_lock lock(templatesMutex_);
    std::string key = entry.resourceTemplate.uriTemplate;
    templates_.insert_or_assign(std::move(key), std::move(entry));
  }
  if (capabilities_.resources->listChanged) notifyInitializedSessions(std::string(kResourcesListChanged));
}

std::vector<ToolDefinition> ProtocolServer::toolsByName() const {
  std::shared_lock lock(toolsMutex_);
  // Keys are the names, so the map order already is the byte order of names.
  std::vector<ToolDefinition> tools;
  tools.reserve(tools_.size());
  for (const auto& [name, entry] : tools_) tools.push_back(entry->tool);
  return tools;
}

std::shared_ptr<const std::vector<ListedTool>> ProtocolServer::listedTools() const {
  std::shared_lock lock(toolsMutex_);
  return listedTools_;
}

std::vector<Resource> ProtocolServer::resourcesByName() const {
  std::shared_lock lock(resourcesMutex_);
  return sortedByName<Resource>(
      resources_, [](const FixedResourceEntry& e) { return e.resource; },
      [](const FixedResourceEntry&) { return true; });
}

std::vector<ResourceTemplate> ProtocolServer::templatesByName(Era era) const {
  std::shared_lock lock(templatesMutex_);
  return sortedByName<ResourceTemplate>(
      templates_, [](const TemplateEntry& e) { return e.resourceTemplate; },
      [era](const TemplateEntry& e) { return servedIn(e, era); });
}

std::shared_ptr<const ToolEntry> ProtocolServer::findTool(const std::string& name) const {
  std::shared_lock lock(toolsMutex_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return nullptr;
  return it->second;
}

std::optional<FixedResourceEntry> ProtocolServer::findResource(const std::string& uri) const {
  std::shared_lock lock(resourcesMutex_);
  auto it = resources_.find(uri);
  if (it == resources_.end()) return std::nullopt;
  return it->second;
}

std::optional<TemplateEntry> ProtocolServer::matchTemplate(const std::string& uri, json::Object& arguments,
                                                           Era era) const {
  std::shared_lock lock(templatesMutex_);
  // The first template in map order that is served in this era and matches the URI wins. The
  // caller's arguments are touched only on a match.
  for (const auto& [uriTemplate, entry] : templates_) {
    if (!servedIn(entry, era)) continue;
    auto variables = matchUriTemplate(uriTemplate, uri);
    if (!variables) continue;
    arguments.clear();
    for (TemplateVariable& variable : *variables) {
      // Every variable becomes an array, even with a single value: a variable "name" matched as
      // "x" is passed on as {"name":["x"]}.
      json::Array values;
      for (std::string& value : variable.values) values.emplace_back(std::move(value));
      arguments.insert_or_assign(std::move(variable.name), json::Value(std::move(values)));
    }
    return entry;
  }
  return std::nullopt;
}

// Looks up the template's own text exactly, without matching a URI against it; a template not
// served in this era is reported as not found.
std::optional<TemplateEntry> ProtocolServer::findTemplate(const std::string& uriTemplate, Era era) const {
  std::shared_lock lock(templatesMutex_);
  auto it = templates_.find(uriTemplate);
  if (it == templates_.end() || !servedIn(it->second, era)) return std::nullopt;
  return it->second;
}

// Worked out on each call, so a template with a completion registered later turns the capability
// on.
bool ProtocolServer::completesArguments() const {
  std::shared_lock lock(templatesMutex_);
  return std::any_of(templates_.begin(), templates_.end(),
                     [](const auto& entry) { return static_cast<bool>(entry.second.completion); });
}

void ProtocolServer::registerSession(std::shared_ptr<SessionRecord> session) {
  std::unique_lock lock(sessionsMutex_);
  std::string key = session->id;
  // A session registered under an id already present takes its place.
  sessions_.insert_or_assign(std::move(key), std::move(session));
}

void ProtocolServer::unregisterSession(const std::string& sessionId) {
  std::unique_lock lock(sessionsMutex_);
  sessions_.erase(sessionId);
}

void ProtocolServer::notifyInitializedSessions(const std::string& method) {
  // The lock is held while lines are queued, and queueing runs the session's onNotification hook.
  // That hook must not register or unregister a session on the same thread, as it would wait for
  // this very lock.
  std::shared_lock lock(sessionsMutex_);
  for (const auto& [id, session] : sessions_) {
    // A full queue drops the notice: registration never waits for a slow client.
    if (session->initialized.load()) (void)session->queueNotification(notificationLine(method));
  }
}

}  // namespace mcp
