// A door a test opens: work that reaches it waits there until the test says so, and the test can
// wait until a number of callers are inside, so it acts while they are surely busy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "util/context.hpp"

namespace harborvault::testutil {

class Gate {
 public:
  // Counts the caller in, then waits until the gate opens.
  void Pass() {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  // The same, but gives up when ctx ends first: true when opened, false when ctx ended.
  bool Pass(const CallContext& ctx) {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    while (!open) {
      // Polled: nothing wakes the gate when a context ends.
      if (ctx.Done()) return false;
      cv.wait_for(lock, std::chrono::milliseconds(2));
    }
    return true;
  }
  // Waits until n callers have come to the gate; false when they did not within limit.
  bool AwaitInside(int n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return inside >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;
};

}  // namespace harborvault::testutil
