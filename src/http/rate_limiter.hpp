// Per-client sliding-window request limiter shared by the HTTP and SSE transports, and the rule that
// names the client. Allow may be called from any request thread; a background sweep drops idle clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/engine/http_message.hpp"
#include "util/logger.hpp"

namespace harborvault::http {

// Where the limiter and the session store read the time; tests pass a hand-driven one.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

class RateLimiter;

// Starts the clean-up task, which runs every 2 x window for as long as the limiter exists. A null
// clock means the steady clock.
std::shared_ptr<RateLimiter> NewRateLimiter(std::int64_t maxRequests, std::chrono::nanoseconds window, Logger logger,
                                            SteadyClock clock = nullptr);

class RateLimiter {
 public:
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // True admits the request and records it; false refuses it (the caller answers 429).
  bool Allow(const std::string& clientID);
  // Forgets one client's admitted requests, or every client's.
  void Reset(const std::string& clientID);
  void ResetAll();
  // One pass of the clean-up task: drops clients with no request in the last two windows.
  void cleanup();

  std::chrono::nanoseconds cleanupPeriod() const { return cleanupTick; }
  std::size_t clientCount();

 private:
  friend std::shared_ptr<RateLimiter> NewRateLimiter(std::int64_t, std::chrono::nanoseconds, Logger, SteadyClock);
  RateLimiter(std::int64_t maxRequests, std::chrono::nanoseconds window, Logger logger, SteadyClock clock);

  // Arrival times of a client's admitted requests, oldest first, never more than maxRequests.
  struct clientRequests {
    std::vector<std::chrono::steady_clock::time_point> timestamps;
    std::mutex mu;
  };
  struct cleanupSignal;  // wakes and ends the clean-up task when the limiter goes

  // shared_ptr: an Allow that looked a record up keeps it alive when the sweep drops it meanwhile.
  std::unordered_map<std::string, std::shared_ptr<clientRequests>> requests;  // guarded by mu
  std::shared_mutex mu;  // taken exclusively only, before any record's mu
  Logger logger;
  std::int64_t maxRequests;
  std::chrono::nanoseconds window;
  std::chrono::nanoseconds cleanupTick;  // always 2 x window
  SteadyClock clock;
  std::shared_ptr<cleanupSignal> signal;
};

// The client a request counts against: its address. With trustProxyHeaders (a proxy in front sets
// them) a non-empty X-Forwarded-For (whole, unparsed), else a non-empty X-Real-IP, else the peer's
// address; without, always the peer's address, as any client may send those headers. The peer's
// port is left out: a client must not escape its limit by opening another connection.
std::string getClientID(const HttpRequest& r, bool trustProxyHeaders);

// The host part of a peer's "host:port" ("[::1]:5000" gives "::1").
std::string_view peerAddress(std::string_view remoteAddr);

// The limiter a transport server runs with when rate limiting is on, announced with the Info event
// "rate limiter enabled" (`max_requests`, `window_seconds`).
std::shared_ptr<RateLimiter> NewLoggedRateLimiter(std::int64_t maxRequests, std::int64_t windowSeconds,
                                                  const Logger& logger);

// Admits the request when there is no limiter or it allows the client; otherwise logs event (Warn,
// with `client_id` and `remote_addr`) and answers 429 "Rate limit exceeded". False when w is the answer.
bool admitRequest(RateLimiter* limiter, HttpResponse& w, const HttpRequest& r, const Logger& logger,
                  std::string_view event = "rate limit exceeded", bool trustProxyHeaders = false);

}  // namespace harborvault::http
