/*
 * Keeps answers in a list ordered by use, with a hash index into it and a byte total held under a
 * limit. A fetch looks the url up first; when an immutable answer is missing, the first call leads
 * a flight and later ones queue on it, each asleep on a timer of its own loop. The leader stores
 * its answer before the flight is released, so woken calls look again and find it if it could be
 * kept. Calls for changing answers skip the flights. Methods ending in Locked need mutex_ held by
 * the caller.
 */
#include "cache/memory_cache.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <stop_token>

namespace cache {

// A call waiting for another's request. Thread contract: `released` from any thread; the timer
// only on the waiter's loop, which is where wake() posts its cancel.
struct MemoryCache::Waiter {
  explicit Waiter(const boost::asio::any_io_executor& loop)
      : executor(loop), timer(loop, boost::asio::steady_timer::time_point::max()) {}

  // The cancel is posted because a timer must not be touched from two threads at once; the
  // captured pointer keeps the waiter alive until the post has run.
  static void wake(const std::shared_ptr<Waiter>& waiter) {
    boost::asio::post(waiter->executor, [waiter] { waiter->timer.cancel(); });
  }

  boost::asio::any_io_executor executor;
  boost::asio::steady_timer timer;
  // Tells a real release from a wake-up caused by a stop or the deadline.
  std::atomic<bool> released{false};
};

namespace {

// Counts the strings only; the overhead of the list, the index and the allocations comes on top of
// the limit.
std::size_t entryBytes(const std::string& url, const http::Response& answer) {
  return url.size() + answer.status.size() + answer.body.size() + answer.cacheControl.size();
}

}  // namespace

MemoryCache::MemoryCache(std::size_t maxBytes, logging::Logger& logger)
    : maxBytes_(maxBytes), logger_(logger) {}

std::size_t MemoryCache::heldBytes() const {
  std::lock_guard lock(mutex_);
  return heldBytes_;
}

std::shared_ptr<const http::Response> MemoryCache::findLocked(const std::string& url) {
  auto found = index_.find(url);
  if (found == index_.end()) return nullptr;
  Entries::iterator entry = found->second;
  // An expired entry is removed only when it is looked up or replaced; otherwise it stays, and
  // counts, until eviction reaches it.
  if (calls::Clock::now() >= entry->expires) {
    eraseLocked(entry);
    return nullptr;
  }
  // Splicing moves the node without copying it, so the iterator stored in index_ stays valid.
  entries_.splice(entries_.begin(), entries_, entry);
  return entry->answer;
}

void MemoryCache::eraseLocked(Entries::iterator entry) {
  heldBytes_ -= entry->bytes;
  // The index goes first: its key views entry->url, which dies with the list node.
  index_.erase(entry->url);
  entries_.erase(entry);
}

void MemoryCache::keepLocked(const std::string& url, const http::Response& answer,
                             Cacheability cacheability) {
  // The old entry goes before the new answer is judged, so a fresh answer that may not be kept
  // also ends the old one.
  if (auto found = index_.find(url); found != index_.end()) eraseLocked(found->second);
  std::optional<std::chrono::seconds> lifetime = lifetimeOf(cacheability, answer);
  const std::size_t bytes = entryBytes(url, answer);
  // An entry over the limit must leave here, or the loop below would empty the list and still want
  // more. With a limit of 100, 90 held and 30 arriving, the loop drops entries from the least
  // recently used end until at most 70 are held.
  if (!lifetime || bytes > maxBytes_) return;
  while (heldBytes_ + bytes > maxBytes_) eraseLocked(std::prev(entries_.end()));
  entries_.push_front(
      Entry{url, std::make_shared<const http::Response>(answer), calls::Clock::now() + *lifetime, bytes});
  // The key must view the url in the list node, not the parameter, which need not outlive this
  // call.
  index_.emplace(entries_.front().url, entries_.begin());
  heldBytes_ += bytes;
}

// The waiters are woken under the lock: a waiter leaves the flight under it too before it returns,
// so none is woken on a loop that may already be gone.
void MemoryCache::releaseFlight(const std::string& url) {
  std::lock_guard lock(mutex_);
  auto flight = flights_.find(url);
  if (flight == flights_.end()) return;
  for (const std::shared_ptr<Waiter>& waiter : flight->second) {
    // Set before the wake is posted, so the waiter sees it once its timer is cancelled.
    waiter->released.store(true, std::memory_order_release);
    Waiter::wake(waiter);
  }
  flights_.erase(flight);
}

Async<Result<http::Response>> MemoryCache::fetchAndKeep(const calls::Call& call, const std::string& url,
                                                        Cacheability cacheability, const Fetch& fetch) {
  countMiss(call, logger_, url);
  Result<http::Response> answer = co_await fetch();
  // A failed request stores nothing and leaves any existing entry alone.
  if (answer) {
    std::lock_guard lock(mutex_);
    keepLocked(url, *answer, cacheability);
  }
  co_return answer;
}

Async<Result<http::Response>> MemoryCache::fetch(const calls::Call& call, const std::string& url,
                                                 Cacheability cacheability, const Fetch& fetch) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  bool leads = false;
  std::shared_ptr<const http::Response> kept;
  {
    std::lock_guard lock(mutex_);
    kept = findLocked(url);
    if (!kept && cacheability == Cacheability::Immutable) {
      // Lookup and joining share one lock, and a leader stores before it releases, so a call
      // arriving near the end finds the kept answer or the flight.
      auto [flight, first] = flights_.try_emplace(url);
      leads = first;
      if (!first) {
        waiter = std::make_shared<Waiter>(executor);
        flight->second.push_back(waiter);
      }
    }
  }
  if (kept) {
    countHit(call, logger_, url);
    co_return *kept;
  }
  if (leads) {
    // Released however this ends, a stop or a thrown error included.
    struct Release {
      MemoryCache& cache;
      const std::string& url;
      ~Release() { cache.releaseFlight(url); }
    } release{*this, url};
    // The awaited call finishes, storing included, before release is destroyed; waking the waiters
    // earlier would send them to an unfilled cache.
    co_return co_await fetchAndKeep(call, url, cacheability, fetch);
  }
  if (waiter) {
    // Runs at once if the call is already stopped, otherwise on whichever thread requests the
    // stop; wake() posts in either case.
    std::stop_callback wakeOnStop(call.stopToken(), [waiter] { Waiter::wake(waiter); });
    waiter->timer.expires_at(call.deadline);
    boost::system::error_code woken;
    // No release is lost between this check and the wait: released is set before the cancel is
    // posted to this loop, so the cancel runs after the wait has begun.
    while (!waiter->released.load(std::memory_order_acquire) && !call.stopped() &&
           calls::Clock::now() < call.deadline) {
      // A cancel arrives as an error code, not an exception, and the loop then tests its
      // conditions again.
      co_await waiter->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, woken));
    }
    {
      std::lock_guard lock(mutex_);
      // After a release the flight is gone, or a newer one for the same url stands there without
      // this waiter; a call that stopped or ran out of time still has itself to remove.
      if (auto flight = flights_.find(url); flight != flights_.end()) std::erase(flight->second, waiter);
      kept = findLocked(url);
    }
    if (kept) {
      countHit(call, logger_, url);
      co_return *kept;
    }
  }
  // A stopped call's request is refused by the sender at once, with the words a stop gets anyway.
  co_return co_await fetchAndKeep(call, url, cacheability, fetch);
}

}  // namespace cache
