// A background task that runs a function at a fixed period until it is stopped or destroyed; the
// session expiry of the HTTP transport and the stale-stream sweep of the SSE transport.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace harborvault::http {

class PeriodicTask {
 public:
  // The first run comes one period after the start.
  PeriodicTask(std::chrono::milliseconds period, std::function<void()> fn);
  ~PeriodicTask();  // stops the task and waits for a run in progress
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;
  void Stop();

 private:
  std::mutex mu;
  std::condition_variable_any cv;
  std::jthread thread;
};

}  // namespace harborvault::http
