// The MCP server object: identity, capabilities, the three registries and the client sessions.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/call.h"
#include "mcp/catalogue.h"

namespace mcp {

struct ToolsCapability {
  bool listChanged = false;
};

struct ResourcesCapability {
  bool subscribe = false;
  bool listChanged = false;
};

struct ServerCapabilities {
  std::optional<ToolsCapability> tools;
  std::optional<ResourcesCapability> resources;
  bool prompts = false;
  bool logging = false;
  bool completions = false;  // announced by server/discover only
};

// The long-running requests of a session, keyed by the JSON text of their id, so that a client's
// cancellation can stop one. Thread contract: every method from any thread.
class InFlightRequests {
 public:
  using Handle = std::multimap<std::string, std::shared_ptr<calls::Call>>::iterator;

  Handle begin(const std::string& idKey, std::shared_ptr<calls::Call> call);
  void end(Handle handle);
  // Stops every request in flight with this id (calls::StopReason::Cancelled); an unknown id does nothing.
  void cancel(const std::string& idKey);
  // Stops every request in flight for `reason`.
  void stopAll(calls::StopReason reason);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::multimap<std::string, std::shared_ptr<calls::Call>> requests_;
};

// The MCP log levels from least to most severe; a client's chosen level is an index here.
inline constexpr std::array<std::string_view, 8> kLogLevelNames = {
    "debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};

// {"jsonrpc":"2.0","method":…,"params":…} with `params` already in JSON form.
std::string notificationLine(std::string_view method, std::string_view params = "{}");

// One connected client. Notices are queued whole by the server and written by the session, which
// onNotification tells that one is waiting. Thread contract: every member may be used from any
// thread; onLogLevel and onNotification are set before serving.
struct SessionRecord {
  static constexpr std::size_t kNotificationQueueSize = 100;

  explicit SessionRecord(std::string sessionId) : id(std::move(sessionId)) {}

  // Queues a notice line without waiting; returns false (notice dropped) when the queue is full.
  bool queueNotification(std::string line);
  // Waits for the next notice line; returns nothing once closeNotifications() was called.
  std::optional<std::string> nextNotification();
  // The next notice line if one is waiting, without waiting.
  std::optional<std::string> takeNotification();
  void closeNotifications();
  std::function<void()> onNotification;

  const std::string id;
  std::atomic<bool> initialized{false};
  InFlightRequests inFlight;

  // The client's log level from logging/setLevel (an index into kLogLevelNames), -1 before it.
  // Setting it calls onLogLevel, which the session sets before serving.
  void setLogLevel(int severity);
  int logLevel() const { return logLevel_.load(); }
  std::function<void(int severity)> onLogLevel;

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> pending_;
  bool closed_ = false;
  std::atomic<int> logLevel_{-1};
};

class ProtocolServer;
using ServerOption = std::function<void(ProtocolServer&)>;

// One tool as tools/list shows it: its name and its JSON object in each era.
struct ListedTool {
  std::string name;
  std::string json;
  std::string modernJson;
};

// Thread contract: registration and session (un)registration from any thread, under the
// registries' own locks; lookups return copies, so handlers run without holding a lock. The
// instructions are set before serving starts and read without a lock after.
class ProtocolServer {
 public:
  ProtocolServer(std::string name, std::string version, std::vector<ServerOption> options = {});
  ProtocolServer(const ProtocolServer&) = delete;
  ProtocolServer& operator=(const ProtocolServer&) = delete;

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }
  const std::string& instructions() const { return instructions_; }
  ServerCapabilities& capabilities() { return capabilities_; }
  const ServerCapabilities& capabilities() const { return capabilities_; }
  // For a deployment that gives clients usage notes; this one sends none (tests set them).
  void setInstructions(std::string text) { instructions_ = std::move(text); }
  // What server/discover tells the model about the order of work; the legacy handshake, whose
  // answer stays as it always was, never sends it.
  const std::string& discoverInstructions() const { return discoverInstructions_; }
  void setDiscoverInstructions(std::string text) { discoverInstructions_ = std::move(text); }

  // Each replaces an entry with the same key and tells initialised sessions that the list changed.
  void registerTool(ToolEntry entry);
  void registerResource(FixedResourceEntry entry);
  void registerTemplate(TemplateEntry entry);

  // Copies taken under the read lock, so callers can run handlers without holding it.
  std::vector<ToolDefinition> toolsByName() const;  // tools/list writes listedTools(); tests read these
  std::vector<Resource> resourcesByName() const;
  // The templates served in `era`.
  std::vector<ResourceTemplate> templatesByName(Era era = Era::Legacy) const;
  // The tools in name order as tools/list writes them, made again only when a tool is registered.
  std::shared_ptr<const std::vector<ListedTool>> listedTools() const;
  // The registered entry itself (never changed once registered); null when there is none.
  std::shared_ptr<const ToolEntry> findTool(const std::string& name) const;
  std::optional<FixedResourceEntry> findResource(const std::string& uri) const;
  // The first template served in `era` matching the whole URI, with the request's arguments set to
  // its variables.
  std::optional<TemplateEntry> matchTemplate(const std::string& uri, json::Object& arguments,
                                             Era era = Era::Legacy) const;

  // The template registered under exactly this URI template and served in `era`.
  std::optional<TemplateEntry> findTemplate(const std::string& uriTemplate, Era era) const;
  // Whether any template completes an argument (the 2026-07-28 era's completions capability).
  bool completesArguments() const;

  void registerSession(std::shared_ptr<SessionRecord> session);
  void unregisterSession(const std::string& sessionId);

 private:
  void notifyInitializedSessions(const std::string& method);

  std::string name_;
  std::string version_;
  std::string instructions_;
  std::string discoverInstructions_;
  ServerCapabilities capabilities_;

  mutable std::shared_mutex toolsMutex_;
  std::map<std::string, std::shared_ptr<const ToolEntry>, std::less<>> tools_;
  std::shared_ptr<const std::vector<ListedTool>> listedTools_ = std::make_shared<std::vector<ListedTool>>();
  mutable std::shared_mutex resourcesMutex_;
  std::map<std::string, FixedResourceEntry, std::less<>> resources_;
  mutable std::shared_mutex templatesMutex_;
  std::map<std::string, TemplateEntry, std::less<>> templates_;
  mutable std::shared_mutex sessionsMutex_;
  std::map<std::string, std::shared_ptr<SessionRecord>, std::less<>> sessions_;
};

// The capability options NewServer applies before any extra ones.
ServerOption withToolCapabilities(bool listChanged);
ServerOption withResourceCapabilities(bool subscribe, bool listChanged);
ServerOption withLogging();

}  // namespace mcp
