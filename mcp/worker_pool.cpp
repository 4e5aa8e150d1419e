#include "mcp/worker_pool.h"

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
  ++unfinished_;
  if (idleWorkers_ < queued_.size() && workers_.size() < maxWorkers_) {
    workers_.emplace_back([this] { work(); });
  }
  lock.unlock();
  workQueued_.notify_one();  // one task, one worker: the others sleep on
}

void WorkerPool::waitIdle() {
  std::unique_lock lock(mutex_);
  taskFinished_.wait(lock, [this] { return unfinished_ == 0; });
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idleWorkers_;
    workQueued_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    --idleWorkers_;
    if (queued_.empty()) return;  // stopping with nothing left
    std::function<void()> task = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // its captures go before the session hears it finished
    lock.lock();
    --unfinished_;
    taskFinished_.notify_one();  // only the session's reader waits for this
  }
}

}  // namespace mcp
