#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavro::mcp {

// A fixed set of threads running submitted jobs in submission order, as many at once as there
// are threads. Thread-safe.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threadCount);
  // Drops the jobs not yet started and waits for the running ones.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`; the queue has no bound. A job must not throw (an escaping exception is
  // swallowed). Ignored once the pool is being destroyed.
  void submit(std::function<void()> job);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  // State below is protected by mutex_.
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tavro::mcp
