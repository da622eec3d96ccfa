#include "util/worker_pool.hpp"

#include <algorithm>
#include <utility>

namespace harborvault::util {

WorkerPool::WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleLimit)
    : maxThreads(std::max<std::size_t>(maxThreads, 1)), idleLimit(idleLimit) {}

std::shared_ptr<WorkerPool> NewWorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleLimit) {
  return std::make_shared<WorkerPool>(maxThreads, idleLimit);
}

void WorkerPool::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    queue.push_back(std::move(job));
    // More queued jobs than waiting threads: a waiter that was notified but has not woken yet is
    // still counted as idle, so comparing with the queue keeps a second call from waiting behind a
    // slow first one.
    if (queue.size() > idle && threads < maxThreads) {
      ++threads;
      // Detached: the last thread may be the one that drops the pool, and a thread cannot join itself.
      std::thread([self = shared_from_this()] { self->work(); }).detach();
      return;
    }
  }
  // Outside the lock: the woken thread would otherwise go straight back to sleep on it.
  wake.notify_one();
}

bool WorkerPool::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu);
  return allDone.wait_until(lock, deadline, [&] { return running == 0 && queue.empty(); });
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu);
    stopping = true;
    queue.clear();
  }
  wake.notify_all();
  allDone.notify_all();
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu);
  return threads;
}

void WorkerPool::work() {
  std::unique_lock lock(mu);
  for (;;) {
    ++idle;
    bool woke = wake.wait_for(lock, idleLimit, [&] { return stopping || !queue.empty(); });
    --idle;
    if (stopping || !woke) break;
    std::function<void()> job = std::move(queue.front());
    queue.pop_front();
    ++running;
    lock.unlock();
    job();
    job = nullptr;  // the job's captures go before the next wait
    lock.lock();
    --running;
    if (running == 0 && queue.empty()) allDone.notify_all();
  }
  --threads;
}

}  // namespace harborvault::util
