/*
 * Supplies starting settings for the HTTP and SSE servers, and checks and completes settings a
 * caller has changed. Completion works in place, field by field, and stops at the first error, so
 * a failed call may leave earlier fields already filled in. Port and path are only checked, never
 * filled.
 */
#include "types/config.hpp"

#include "util/strings.hpp"

namespace harborvault::types {
namespace {

// For example, port 70000 gives "invalid port: 70000 (must be 1-65535)".
std::string invalid(std::string_view what, std::int64_t value, std::string_view rule) {
  return "invalid " + std::string(what) + ": " + std::to_string(value) + " (" + std::string(rule) + ")";
}

// A zero is "not given": it takes the default.
Status notNegative(std::int64_t& field, std::string_view what, std::int64_t fallback, bool fill = true) {
  // Tested whatever fill says, so a negative value is refused even for a feature that is switched
  // off.
  if (field < 0) return Error(invalid(what, field, "must be >= 0"));
  if (field == 0 && fill) field = fallback;
  return {};
}

// Zero is an error here rather than "not given", so a caller wanting the default port must start
// from the default configuration.
Status checkPort(std::int64_t port) {
  if (port < 1 || port > 65535) return Error(invalid("port", port, "must be 1-65535"));
  return {};
}

// Both limits are validated although rate limiting is off; only an enabled one is completed.
Status completeRateLimit(bool enabled, std::int64_t& requests, std::int64_t& window) {
  // The request count is completed before the window is checked, so a bad window can still leave
  // requests changed.
  if (Status st = notNegative(requests, "rate limit requests", kDefaultRateLimitRequests, enabled); !st.ok()) return st;
  return notNegative(window, "rate limit window", kDefaultRateLimitWindow, enabled);
}

// Routes are matched exactly, and none may hide the health route.
Status checkPath(const std::string& path, bool clashes) {
  // The empty test must come first, because front() on an empty string is undefined. The caller
  // works out clashes, as each transport occupies different routes.
  if (path.empty() || path.front() != '/' || clashes) {
    return Error("invalid path: " + util::Quote(path) + " (must be an absolute path other than /health)");
  }
  return {};
}

}  // namespace

HTTPConfig DefaultHTTPConfig() {
  HTTPConfig c;
  c.Host = kDefaultHost;
  c.Port = kDefaultHTTPPort;
  c.Path = kDefaultHTTPPath;
  c.EnableCORS = true;
  c.AllowedOrigins = std::vector<std::string>{"*"};
  c.ReadTimeout = kDefaultReadTimeout;
  c.WriteTimeout = kDefaultWriteTimeout;
  c.IdleTimeout = kDefaultIdleTimeout;
  c.MaxHeaderBytes = kDefaultMaxHeaderBytes;
  c.EnableSessionManagement = true;
  c.SessionTimeout = kDefaultSessionTimeout;
  c.EnableSSE = true;
  c.SSEHeartbeatInterval = kDefaultHeartbeatInterval;
  c.EnableRateLimit = false;
  c.RateLimitRequests = kDefaultRateLimitRequests;
  c.RateLimitWindow = kDefaultRateLimitWindow;
  return c;
}

SSEConfig DefaultSSEConfig() {
  SSEConfig c;
  c.Host = kDefaultHost;
  c.Port = kDefaultSSEPort;
  c.Path = kDefaultSSEPath;
  c.EnableCORS = true;
  c.AllowedOrigins = std::vector<std::string>{"*"};
  c.HeartbeatInterval = kDefaultHeartbeatInterval;
  c.MaxConnections = kDefaultMaxConnections;
  c.EnableRateLimit = false;
  c.RateLimitRequests = kDefaultRateLimitRequests;
  c.RateLimitWindow = kDefaultRateLimitWindow;
  return c;
}

Status CompleteHTTPConfig(HTTPConfig& c) {
  if (Status st = checkPort(c.Port); !st.ok()) return st;
  // A zero cannot switch a timeout off: it becomes the default, here and in the two calls below.
  if (Status st = notNegative(c.ReadTimeout, "read timeout", kDefaultReadTimeout); !st.ok()) return st;
  if (Status st = notNegative(c.WriteTimeout, "write timeout", kDefaultWriteTimeout); !st.ok()) return st;
  if (Status st = notNegative(c.IdleTimeout, "idle timeout", kDefaultIdleTimeout); !st.ok()) return st;
  if (Status st = notNegative(c.MaxHeaderBytes, "max header bytes", kDefaultMaxHeaderBytes); !st.ok()) return st;
  // With session management off, a zero timeout stays zero instead of taking the default.
  if (Status st = notNegative(c.SessionTimeout, "session timeout", kDefaultSessionTimeout, c.EnableSessionManagement);
      !st.ok()) {
    return st;
  }
  if (Status st = notNegative(c.SSEHeartbeatInterval, "SSE heartbeat interval", kDefaultHeartbeatInterval, c.EnableSSE);
      !st.ok()) {
    return st;
  }
  if (Status st = completeRateLimit(c.EnableRateLimit, c.RateLimitRequests, c.RateLimitWindow); !st.ok()) return st;
  return checkPath(c.Path, c.Path == "/health");
}

Status CompleteSSEConfig(SSEConfig& c) {
  if (Status st = checkPort(c.Port); !st.ok()) return st;
  // Filled without a condition, as no switch for the stream is consulted here, unlike the HTTP
  // heartbeat, which depends on EnableSSE.
  if (Status st = notNegative(c.HeartbeatInterval, "heartbeat interval", kDefaultHeartbeatInterval); !st.ok()) {
    return st;
  }
  // Zero does not mean unlimited; it becomes kDefaultMaxConnections.
  if (Status st = notNegative(c.MaxConnections, "max connections", kDefaultMaxConnections); !st.ok()) return st;
  if (Status st = completeRateLimit(c.EnableRateLimit, c.RateLimitRequests, c.RateLimitWindow); !st.ok()) return st;
  // The message route is the stream's path plus "/message".
  return checkPath(c.Path, c.Path == "/health" || c.Path + "/message" == "/health");
}

}  // namespace harborvault::types
