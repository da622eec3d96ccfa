/*
 * Runs the function on its own thread at times a fixed period apart, until Stop or the destructor
 * ends the thread.
 */
#include "http/engine/periodic_task.hpp"

namespace harborvault::http {

PeriodicTask::PeriodicTask(std::chrono::milliseconds period, std::function<void()> fn)
    : thread([this, period, fn = std::move(fn)](std::stop_token stop) {
        auto next = std::chrono::steady_clock::now() + period;
        std::unique_lock lock(mu);
        for (;;) {
          // The predicate is always false, so only a stop request or reaching next ends the wait.
          cv.wait_until(lock, stop, next, [] { return false; });
          if (stop.stop_requested()) return;
          lock.unlock();
          fn();
          lock.lock();
          // With a period of 10, a first run that ends at 25 makes next 20, then 35.
          next += period;
          // A run that overran its period does not trigger a burst of catch-up runs.
          if (auto now = std::chrono::steady_clock::now(); next < now) next = now + period;
        }
      }) {}

PeriodicTask::~PeriodicTask() { Stop(); }

void PeriodicTask::Stop() {
  if (!thread.joinable()) return;
  thread.request_stop();
  // Stop was called from within fn: a thread cannot join itself.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
    return;
  }
  thread.join();
}

}  // namespace harborvault::http
