/*
 * Runs queued jobs on a fixed set of threads. Workers block on ready_ until a job arrives or the
 * destructor sets stopping_.
 */
#include "mcp/WorkerPool.h"

namespace tavro::mcp {

WorkerPool::WorkerPool(std::size_t threadCount) {
  // A count of zero still yields one thread, so submitted jobs can always run.
  if (threadCount == 0) threadCount = 1;
  threads_.reserve(threadCount);
  for (std::size_t i = 0; i < threadCount; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Queued jobs are discarded here, so the join below waits only for the jobs already running.
    jobs_.clear();
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Checked before taking a job, so no new job starts once stopping begins.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      // Catching everything keeps a throwing job from ending its worker thread.
      job();
    } catch (...) {
    }
  }
}

}  // namespace tavro::mcp
