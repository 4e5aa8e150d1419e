// The fake's stop: raised once by the signal thread, waited on by hung and delayed requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace fakeregistry {

// Safe to use from every thread.
class StopFlag {
 public:
  void raise() {
    std::lock_guard guard(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  // Waits up to `duration` (forever when nullopt); true when the fake is stopping.
  bool stopped() {
    std::lock_guard guard(mutex_);
    return stopped_;
  }
  bool waitFor(std::optional<std::chrono::milliseconds> duration) {
    std::unique_lock lock(mutex_);
    if (!duration) {
      changed_.wait(lock, [&] { return stopped_; });
      return true;
    }
    return changed_.wait_for(lock, *duration, [&] { return stopped_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
};

}  // namespace fakeregistry
