// The threads that run tool calls for every transport. A thread is started whenever no idle one
// is waiting (up to a limit), so a slow call never queues another behind it; threads idle for a
// while go away, and a burst of small calls reuses the ones that are there. Past the limit jobs
// wait in a queue, which may be bounded: a full queue refuses the job, so that a flood of slow
// calls costs neither threads nor memory without end.
//
// Each idle thread waits on its own slot, and a job is handed to one slot directly: with one
// shared condition variable, every hand-off under load woke a thread only for it to queue on the
// pool's lock behind the others (most of the server's time at 64 connections went there). The
// most recently idle thread is handed the next job, as its stack and cache are still warm.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace harborvault::util {

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  // Use NewWorkerPool: the threads hold the pool, so it must be owned by a shared_ptr.
  // maxQueued bounds the jobs waiting for a thread.
  WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleLimit,
             std::size_t maxQueued = std::numeric_limits<std::size_t>::max());
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Never blocks. Past maxThreads busy threads the job waits in the queue for the first free one.
  // False when the job was not taken: the queue is full, or the pool has stopped. A refused job is
  // destroyed unrun before Submit returns.
  bool Submit(std::function<void()> job);

  // True when nothing is queued or running before the deadline.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);

  // Drops queued jobs. Threads inside a job finish it alone (they hold the pool): a tool call is
  // stopped through its call context, never from here. Safe to call from a job of this pool.
  void Stop();

  // Threads alive now, busy or idle (for tests and benchmarks).
  std::size_t Threads() const;
  // Jobs running now, and jobs waiting for a thread.
  std::size_t Running() const;
  std::size_t Queued() const;

 private:
  // Where one idle thread waits for its next job.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> job;  // guarded by mu
    bool woken = false;         // guarded by mu: a job was handed over, or the pool stops
  };

  void work();
  // Waits for a job handed to slot; false when the thread should end (idle too long, or stopping).
  bool waitForJob(Slot& slot, std::unique_lock<std::mutex>& lock, std::function<void()>& job);
  static void wakeSlot(Slot& slot, std::function<void()> job);

  const std::size_t maxThreads;
  const std::chrono::milliseconds idleLimit;
  const std::size_t maxQueued;
  mutable std::mutex mu;
  std::condition_variable allDone;
  std::deque<std::function<void()>> queue;  // jobs no idle thread was there for
  std::vector<Slot*> idleSlots;             // the idle threads, the most recent last
  std::size_t threads = 0;                  // alive, each detached and holding the pool
  std::size_t starting = 0;                 // started and not yet at their first job
  std::size_t running = 0;                  // jobs handed to a thread and not yet finished
  bool stopping = false;
};

std::shared_ptr<WorkerPool> NewWorkerPool(std::size_t maxThreads,
                                          std::chrono::milliseconds idleLimit = std::chrono::seconds(30),
                                          std::size_t maxQueued = std::numeric_limits<std::size_t>::max());

}  // namespace harborvault::util
