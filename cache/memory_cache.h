// The process's own cache of registry answers: bounded by bytes, least recently used out first.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache/answer_cache.h"
#include "log/logger.h"

namespace cache {

// Two calls that miss the same immutable answer at once make one registry request: the later one
// waits, on its own event loop, for the first one's answer, and stops waiting when its own call is
// stopped or its deadline passes. Only what was kept is shared; a waiter whose first call brought
// nothing that may be kept (a failure, a no-store answer) sends its own request.
//
// Thread contract: fetch from coroutines on any number of event loops at once; one mutex guards
// the entries and the requests under way, and is never held across a co_await.
class MemoryCache final : public AnswerCache {
 public:
  // An entry counts its key's and its answer's bytes; one larger than `maxBytes` is not kept.
  MemoryCache(std::size_t maxBytes, logging::Logger& logger);
  MemoryCache(const MemoryCache&) = delete;
  MemoryCache& operator=(const MemoryCache&) = delete;

  Async<Result<http::Response>> fetch(const calls::Call& call, const std::string& url,
                                      Cacheability cacheability, const Fetch& fetch) override;

  // The bytes the entries count, at most the bound.
  std::size_t heldBytes() const;

 private:
  struct Entry {
    std::string url;
    std::shared_ptr<const http::Response> answer;  // shared, so that a hit copies it outside the lock
    calls::Clock::time_point expires;
    std::size_t bytes = 0;
  };
  struct Waiter;
  using Entries = std::list<Entry>;

  std::shared_ptr<const http::Response> findLocked(const std::string& url);
  void keepLocked(const std::string& url, const http::Response& answer, Cacheability cacheability);
  void eraseLocked(Entries::iterator entry);
  void releaseFlight(const std::string& url);
  Async<Result<http::Response>> fetchAndKeep(const calls::Call& call, const std::string& url,
                                             Cacheability cacheability, const Fetch& fetch);

  const std::size_t maxBytes_;
  logging::Logger& logger_;
  mutable std::mutex mutex_;
  std::size_t heldBytes_ = 0;
  Entries entries_;                                                // most recently used first
  std::unordered_map<std::string_view, Entries::iterator> index_;  // keys view the entries' urls
  // The immutable answers being fetched, each with the calls waiting for it.
  std::unordered_map<std::string, std::vector<std::shared_ptr<Waiter>>> flights_;
};

}  // namespace cache
