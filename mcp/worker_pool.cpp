#include "mcp/worker_pool.h"

#include <chrono>

#include "common/limits.h"

namespace mcp {

WorkerPool::WorkerPool(std::size_t maxWorkers) : maxWorkers_(maxWorkers) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  workQueued_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void WorkerPool::submit(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  taskFinished_.wait(lock, [this] { return unfinished_ < maxWorkers_; });
  queued_.push_back(std::move(task));
  queuedCount_.store(queued_.size(), std::memory_order_release);
  ++unfinished_;
  if (idleWorkers_ < queued_.size() && workers_.size() < maxWorkers_) {
    workers_.emplace_back([this] { work(); });
  }
  const bool spinnerWillTakeIt = spinningWorkers_ >= queued_.size();
  lock.unlock();
  if (!spinnerWillTakeIt) workQueued_.notify_one();  // one task, one worker: the others sleep on
}

void WorkerPool::waitIdle() {
  std::unique_lock lock(mutex_);
  taskFinished_.wait(lock, [this] { return unfinished_ == 0; });
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idleWorkers_;
    if (queued_.empty() && !stopping_ && spinningWorkers_ == 0) {
      // One worker looks a little longer before sleeping: a client calling in a loop sends its
      // next call within microseconds, and waking a sleeping thread would cost it more than that.
      ++spinningWorkers_;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + limits::kWorkerLooksBeforeSleeping;
      while (queuedCount_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      lock.lock();
      --spinningWorkers_;
    }
    workQueued_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    --idleWorkers_;
    if (queued_.empty()) return;  // stopping with nothing left
    std::function<void()> task = std::move(queued_.front());
    queued_.pop_front();
    queuedCount_.store(queued_.size(), std::memory_order_release);
    lock.unlock();
    task();
    task = nullptr;  // its captures go before the session hears it finished
    lock.lock();
    --unfinished_;
    taskFinished_.notify_one();  // only the session's reader waits for this
  }
}

}  // namespace mcp
