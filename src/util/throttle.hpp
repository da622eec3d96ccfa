// Rate bounds for the messages a client gets without asking for each one (progress reports, log
// events): a chatty operation must not flood a slow client. Neither class locks; its owner does.
#pragma once

#include <chrono>
#include <cstdint>

namespace harborvault::util {

// Progress reports: at most one per interval, and only values above the last one admitted, so a
// client always sees its progress grow.
class ProgressGate {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ProgressGate(Clock::duration interval) : interval(interval) {}

  bool Admit(double progress, Clock::time_point now) {
    if (admittedAny && (progress <= last || now - lastAt < interval)) return false;
    admittedAny = true;
    last = progress;
    lastAt = now;
    return true;
  }

 private:
  Clock::duration interval;
  bool admittedAny = false;
  double last = 0;
  Clock::time_point lastAt;
};

// At most limit admissions in each window, counted from the first admission of the window;
// what comes beyond is refused (and counted) until the next window opens.
class WindowBudget {
 public:
  using Clock = std::chrono::steady_clock;
  WindowBudget(std::int64_t limit, Clock::duration window) : limit(limit), window(window) {}

  bool Admit(Clock::time_point now) {
    if (!opened || now - windowStart >= window) {
      opened = true;
      windowStart = now;
      used = 0;
    }
    if (used >= limit) {
      ++refused;
      return false;
    }
    ++used;
    return true;
  }
  // Refusals since this budget was made.
  std::uint64_t Refused() const { return refused; }

 private:
  std::int64_t limit;
  Clock::duration window;
  bool opened = false;
  Clock::time_point windowStart;
  std::int64_t used = 0;
  std::uint64_t refused = 0;
};

}  // namespace harborvault::util
