#include "util/worker_pool.hpp"

#include <algorithm>
#include <utility>

namespace harborvault::util {

WorkerPool::WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleLimit, std::size_t maxQueued)
    : maxThreads(std::max<std::size_t>(maxThreads, 1)), idleLimit(idleLimit), maxQueued(maxQueued) {}

std::shared_ptr<WorkerPool> NewWorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleLimit,
                                          std::size_t maxQueued) {
  return std::make_shared<WorkerPool>(maxThreads, idleLimit, maxQueued);
}

bool WorkerPool::Submit(std::function<void()> job) {
  Slot* slot = nullptr;
  {
    std::unique_lock lock(mu);
    if (stopping) {
      lock.unlock();
      job = nullptr;  // its captures may call back into the pool
      return false;
    }
    if (!idleSlots.empty()) {
      slot = idleSlots.back();
      idleSlots.pop_back();
      ++running;
    } else {
      // A thread that is starting takes a queued job at once: count only the jobs that would
      // still wait.
      const std::size_t willStart = starting + (threads < maxThreads ? 1 : 0);
      if (queue.size() >= willStart && queue.size() - willStart >= maxQueued) {
        lock.unlock();
        job = nullptr;
        return false;
      }
      queue.push_back(std::move(job));
      if (threads < maxThreads) {
        ++threads;
        ++starting;
        // Detached: the last thread may be the one that drops the pool, and a thread cannot join
        // itself.
        std::thread([self = shared_from_this()] { self->work(); }).detach();
      }
      return true;
    }
  }
  // The slot's thread cannot leave meanwhile: it is off the idle list, so it waits for this.
  wakeSlot(*slot, std::move(job));
  return true;
}

void WorkerPool::wakeSlot(Slot& slot, std::function<void()> job) {
  {
    std::lock_guard lock(slot.mu);
    slot.job = std::move(job);
    slot.woken = true;
  }
  slot.cv.notify_one();
}

bool WorkerPool::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu);
  return allDone.wait_until(lock, deadline, [&] { return running == 0 && queue.empty(); });
}

void WorkerPool::Stop() {
  std::vector<Slot*> waiting;
  std::deque<std::function<void()>> dropped;  // destroyed unlocked: their captures may call back
  {
    std::lock_guard lock(mu);
    stopping = true;
    dropped.swap(queue);
    waiting.swap(idleSlots);
  }
  dropped.clear();
  for (Slot* slot : waiting) wakeSlot(*slot, nullptr);
  allDone.notify_all();
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu);
  return threads;
}

std::size_t WorkerPool::Running() const {
  std::lock_guard lock(mu);
  return running;
}

std::size_t WorkerPool::Queued() const {
  std::lock_guard lock(mu);
  return queue.size();
}

// Called with the pool's lock held and returns with it held.
bool WorkerPool::waitForJob(Slot& slot, std::unique_lock<std::mutex>& lock, std::function<void()>& job) {
  idleSlots.push_back(&slot);
  lock.unlock();
  std::unique_lock slotLock(slot.mu);
  if (!slot.cv.wait_for(slotLock, idleLimit, [&] { return slot.woken; })) {
    slotLock.unlock();
    lock.lock();
    auto it = std::find(idleSlots.begin(), idleSlots.end(), &slot);
    if (it != idleSlots.end()) {
      idleSlots.erase(it);
      return false;
    }
    // Taken off the list just as the wait ran out: the hand-over is on its way.
    lock.unlock();
    slotLock.lock();
    slot.cv.wait(slotLock, [&] { return slot.woken; });
  }
  slot.woken = false;
  job = std::move(slot.job);
  slot.job = nullptr;
  slotLock.unlock();
  lock.lock();
  return job != nullptr;  // none: the pool stops
}

void WorkerPool::work() {
  Slot slot;
  std::unique_lock lock(mu);
  --starting;
  for (;;) {
    if (stopping) break;
    std::function<void()> job;
    if (!queue.empty()) {
      job = std::move(queue.front());
      queue.pop_front();
      ++running;
    } else if (!waitForJob(slot, lock, job)) {
      break;
    }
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
