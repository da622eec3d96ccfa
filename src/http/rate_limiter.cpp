/*
 * Limits how many requests each client may make within a sliding window. admitRequest names the
 * client from the request and asks Allow, which prunes that client's arrival times, counts the
 * rest and records the new one if there is room. The map's lock is held only to find the record,
 * and counting runs under the record's own lock, so clients do not hold each other up there. A
 * detached thread started by NewRateLimiter sweeps out idle records until the destructor stops it.
 */
#include "http/rate_limiter.hpp"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace harborvault::http {
namespace {

// Room for a full window, but a huge configured limit must not allocate up front.
std::size_t reserveFor(std::int64_t maxRequests) {
  return static_cast<std::size_t>(std::clamp<std::int64_t>(maxRequests, 0, 1024));
}

}  // namespace

// Owned jointly by the limiter and the thread, so the mutex and condition variable stay valid for
// whichever of them finishes last.
struct RateLimiter::cleanupSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
};

RateLimiter::RateLimiter(std::int64_t maxRequests, std::chrono::nanoseconds window, Logger logger, SteadyClock clock)
    : logger(std::move(logger)),
      maxRequests(maxRequests),
      window(window),
      cleanupTick(2 * window),
      clock(clock ? std::move(clock) : SteadyClock([] { return std::chrono::steady_clock::now(); })),
      signal(std::make_shared<cleanupSignal>()) {}

RateLimiter::~RateLimiter() {
  {
    // Set under the mutex, so the thread cannot check stopped, miss the notification and then
    // sleep for a whole tick.
    std::lock_guard lock(signal->mu);
    signal->stopped = true;
  }
  signal->cv.notify_all();
}

std::shared_ptr<RateLimiter> NewRateLimiter(std::int64_t maxRequests, std::chrono::nanoseconds window, Logger logger,
                                            SteadyClock clock) {
  std::shared_ptr<RateLimiter> rl(new RateLimiter(maxRequests, window, std::move(logger), std::move(clock)));
  // The task holds only a weak reference, so it never keeps a limiter alive; it ends at the next
  // wake-up after the limiter is gone instead of lingering for the rest of the process.
  // A zero window would make the period zero and the task spin.
  const auto tick = std::max(rl->cleanupTick, std::chrono::nanoseconds(std::chrono::milliseconds(1)));
  std::thread([weak = std::weak_ptr<RateLimiter>(rl), signal = rl->signal, tick] {
    std::unique_lock lock(signal->mu);
    while (!signal->stopped) {
      if (signal->cv.wait_for(lock, tick, [&] { return signal->stopped; })) break;
      // Unlocked for the sweep because the pointer taken from weak may turn out to be the last
      // owner. The limiter's destructor then runs on this thread and takes signal->mu itself,
      // which would deadlock if it were still held.
      lock.unlock();
      if (auto limiter = weak.lock()) limiter->cleanup();
      lock.lock();
    }
  }).detach();
  return rl;
}

bool RateLimiter::Allow(const std::string& clientID) {
  const auto now = clock();
  std::shared_ptr<clientRequests> record;
  {
    std::unique_lock lock(mu);
    auto& slot = requests[clientID];
    if (!slot) {
      slot = std::make_shared<clientRequests>();
      slot->timestamps.reserve(reserveFor(maxRequests));
    }
    record = slot;
  }
  std::lock_guard lock(record->mu);
  // With a 60 s window, a limit of 3 and now at 100 s, the cut-off is 40 s: of entries at 40, 41
  // and 90 the first goes, two remain and the request is admitted as the third. Another at 100 s
  // is refused and not recorded, so retrying while refused does not prolong the wait. A limit of
  // zero or less refuses everything.
  const auto cutoff = now - window;
  std::vector<std::chrono::steady_clock::time_point> kept;
  kept.reserve(reserveFor(maxRequests));
  for (const auto& t : record->timestamps) {
    if (t > cutoff) kept.push_back(t);  // an entry exactly at the cut-off has left the window
  }
  record->timestamps = std::move(kept);
  const auto count = static_cast<std::int64_t>(record->timestamps.size());
  if (count < maxRequests) {
    record->timestamps.push_back(now);
    return true;
  }
  logger.Warn("rate limit exceeded",
              {{"client_id", clientID}, {"requests", count}, {"max_requests", maxRequests}, {"window", window}});
  return false;
}

void RateLimiter::Reset(const std::string& clientID) {
  std::unique_lock lock(mu);
  requests.erase(clientID);
}

void RateLimiter::ResetAll() {
  std::unique_lock lock(mu);
  requests.clear();
}

void RateLimiter::cleanup() {
  std::unique_lock lock(mu);
  const auto cutoff = clock() - 2 * window;
  // Takes a record's lock while holding the map's. Allow releases the map's lock before taking the
  // record's, so the two cannot deadlock.
  std::erase_if(requests, [&](const auto& entry) {
    std::lock_guard recordLock(entry.second->mu);
    const auto& ts = entry.second->timestamps;
    return ts.empty() || ts.back() < cutoff;
  });
}

std::size_t RateLimiter::clientCount() {
  std::unique_lock lock(mu);
  return requests.size();
}

std::string_view peerAddress(std::string_view remoteAddr) {
  if (remoteAddr.starts_with('[')) {
    std::size_t close = remoteAddr.find(']');
    if (close != std::string_view::npos) return remoteAddr.substr(1, close - 1);
    return remoteAddr;
  }
  std::size_t colon = remoteAddr.rfind(':');
  return colon == std::string_view::npos ? remoteAddr : remoteAddr.substr(0, colon);
}

std::string getClientID(const HttpRequest& r, bool trustProxyHeaders) {
  if (trustProxyHeaders) {
    if (std::string_view v = r.headers.Get("X-Forwarded-For"); !v.empty()) return std::string(v);
    if (std::string_view v = r.headers.Get("X-Real-IP"); !v.empty()) return std::string(v);
  }
  return std::string(peerAddress(r.remoteAddr));
}

bool admitRequest(RateLimiter* limiter, HttpResponse& w, const HttpRequest& r, const Logger& logger,
                  std::string_view event, bool trustProxyHeaders) {
  if (limiter == nullptr) return true;
  const std::string client = getClientID(r, trustProxyHeaders);
  if (limiter->Allow(client)) return true;
  logger.Warn(event, {{"client_id", client}, {"remote_addr", r.remoteAddr}});
  writePlainError(w, 429, "Rate limit exceeded");
  return false;
}

std::shared_ptr<RateLimiter> NewLoggedRateLimiter(std::int64_t maxRequests, std::int64_t windowSeconds,
                                                  const Logger& logger) {
  auto limiter = NewRateLimiter(maxRequests, std::chrono::seconds(windowSeconds), logger);
  logger.Info("rate limiter enabled", {{"max_requests", maxRequests}, {"window_seconds", windowSeconds}});
  return limiter;
}

}  // namespace harborvault::http
