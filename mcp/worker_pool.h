// A bounded set of worker threads, started as the load needs them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mcp {

// Thread contract: submit() and waitIdle() from one thread (the session's reader); tasks run on the
// workers. The destructor waits for the tasks that were submitted.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t maxWorkers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker; waits first while every worker is busy.
  void submit(std::function<void()> task);
  // Waits until every submitted task has finished.
  void waitIdle();

 private:
  void work();

  const std::size_t maxWorkers_;
  std::mutex mutex_;
  std::condition_variable workQueued_;    // workers wait here for a task
  std::condition_variable taskFinished_;  // the submitting thread waits here for a free slot
  std::deque<std::function<void()>> queued_;
  std::vector<std::thread> workers_;
  std::size_t idleWorkers_ = 0;
  std::size_t spinningWorkers_ = 0;           // idle ones still looking before they sleep
  std::atomic<std::size_t> queuedCount_ = 0;  // queued_.size(), for those to look at unlocked
  std::size_t unfinished_ = 0;                // queued or running
  bool stopping_ = false;
};

}  // namespace mcp
