// A steady clock the test moves by hand, for the rate limiter, sessions and stale streams.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "http/rate_limiter.hpp"

namespace harborvault::testutil {

class ManualClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Far from the clock's epoch, so that "now minus two windows" stays a valid point.
  ManualClock()
      : ns(std::make_shared<std::atomic<std::int64_t>>(std::chrono::nanoseconds(std::chrono::hours(1000)).count())) {}
  http::SteadyClock Fn() const {
    return [ns = ns] { return TimePoint(std::chrono::nanoseconds(ns->load())); };
  }
  TimePoint Now() const { return TimePoint(std::chrono::nanoseconds(ns->load())); }
  void Advance(std::chrono::nanoseconds d) { ns->fetch_add(d.count()); }
  // Sets the clock to start + offset, where start is the clock's first reading.
  void At(std::chrono::nanoseconds offset) {
    ns->store(std::chrono::nanoseconds(std::chrono::hours(1000)).count() + offset.count());
  }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> ns;
};

}  // namespace harborvault::testutil
