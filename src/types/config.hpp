// Transport settings handed from start-up to the transport servers, and their defaults, written
// once here. Durations are whole seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace harborvault::types {

using TransportType = std::string;  // "stdio", "http" or "sse"

struct HTTPConfig {
  std::string Host;
  std::int64_t Port = 0;
  std::string Path;
  bool EnableCORS = false;
  std::optional<std::vector<std::string>> AllowedOrigins;
  std::int64_t ReadTimeout = 0;
  std::int64_t WriteTimeout = 0;
  std::int64_t IdleTimeout = 0;  // a kept-alive connection's wait for its next request
  std::int64_t MaxHeaderBytes = 0;
  bool EnableSessionManagement = false;
  std::int64_t SessionTimeout = 0;
  bool EnableSSE = false;
  std::int64_t SSEHeartbeatInterval = 0;
  bool EnableRateLimit = false;
  std::int64_t RateLimitRequests = 0;
  std::int64_t RateLimitWindow = 0;
};
constexpr auto jsonFields(const HTTPConfig*) {
  using json::field;
  using R = HTTPConfig;
  return json::fields(
      "HTTPConfig", field("host", &R::Host), field("port", &R::Port), field("path", &R::Path),
      field("enable_cors", &R::EnableCORS), field("allowed_origins", &R::AllowedOrigins, json::kOmitEmpty),
      field("read_timeout", &R::ReadTimeout), field("write_timeout", &R::WriteTimeout),
      field("idle_timeout", &R::IdleTimeout), field("max_header_bytes", &R::MaxHeaderBytes),
      field("enable_session_management", &R::EnableSessionManagement), field("session_timeout", &R::SessionTimeout),
      field("enable_sse", &R::EnableSSE), field("sse_heartbeat_interval", &R::SSEHeartbeatInterval),
      field("enable_rate_limit", &R::EnableRateLimit), field("rate_limit_requests", &R::RateLimitRequests),
      field("rate_limit_window", &R::RateLimitWindow));
}

struct SSEConfig {
  std::string Host;
  std::int64_t Port = 0;
  std::string Path;
  bool EnableCORS = false;
  std::optional<std::vector<std::string>> AllowedOrigins;
  std::int64_t HeartbeatInterval = 0;
  std::int64_t MaxConnections = 0;
  bool EnableRateLimit = false;
  std::int64_t RateLimitRequests = 0;
  std::int64_t RateLimitWindow = 0;
};
constexpr auto jsonFields(const SSEConfig*) {
  using json::field;
  using R = SSEConfig;
  return json::fields(
      "SSEConfig", field("host", &R::Host), field("port", &R::Port), field("path", &R::Path),
      field("enable_cors", &R::EnableCORS), field("allowed_origins", &R::AllowedOrigins, json::kOmitEmpty),
      field("heartbeat_interval", &R::HeartbeatInterval), field("max_connections", &R::MaxConnections),
      field("enable_rate_limit", &R::EnableRateLimit), field("rate_limit_requests", &R::RateLimitRequests),
      field("rate_limit_window", &R::RateLimitWindow));
}

struct ServerConfig {
  TransportType Transport;
  std::string SandboxDir;
  std::optional<HTTPConfig> HTTP;
  std::optional<SSEConfig> SSE;
};
constexpr auto jsonFields(const ServerConfig*) {
  using json::field;
  using R = ServerConfig;
  return json::fields("ServerConfig", field("transport", &R::Transport), field("sandbox_dir", &R::SandboxDir),
                      field("http_config", &R::HTTP, json::kOmitEmpty), field("sse_config", &R::SSE, json::kOmitEmpty));
}

// The one place the defaults live: DefaultHTTPConfig and DefaultSSEConfig carry them, the
// completion below fills them in for zeros, and start-up takes those no option sets from here.
inline constexpr std::string_view kDefaultHost = "127.0.0.1";
inline constexpr std::int64_t kDefaultHTTPPort = 8080;
inline constexpr std::int64_t kDefaultSSEPort = 8081;
inline constexpr std::string_view kDefaultHTTPPath = "/mcp";
inline constexpr std::string_view kDefaultSSEPath = "/sse";
inline constexpr std::int64_t kDefaultReadTimeout = 30;
inline constexpr std::int64_t kDefaultWriteTimeout = 30;
// A kept-alive connection waits this long for its next request: as long as a request may take to
// arrive, so that a client pausing between calls keeps its connection without the server holding
// idle ones for long.
inline constexpr std::int64_t kDefaultIdleTimeout = 30;
inline constexpr std::int64_t kDefaultMaxHeaderBytes = 1048576;
inline constexpr std::int64_t kDefaultSessionTimeout = 1800;
inline constexpr std::int64_t kDefaultHeartbeatInterval = 30;  // both the HTTP endpoint's GET stream and SSE
inline constexpr std::int64_t kDefaultMaxConnections = 100;
inline constexpr std::int64_t kDefaultRateLimitRequests = 100;
inline constexpr std::int64_t kDefaultRateLimitWindow = 60;
// Background command tasks: how many may run at once, and how many bytes of output all finished
// tasks together keep for reading (the oldest finished tasks give theirs up first).
inline constexpr std::int64_t kDefaultMaxTasks = 64;
inline constexpr std::int64_t kDefaultTaskOutputBudget = 268435456;  // 256 MiB

// What one call may hand back: a reply's encoded size on every transport (the official SDK
// clients drop a connection on a message over 10 MiB), the bytes of a whole-file read, and the
// entries of one listing or search.
inline constexpr std::int64_t kDefaultMaxReplyBytes = 9437184;  // 9 MiB
inline constexpr std::int64_t kDefaultMaxReadBytes = 4194304;   // 4 MiB
inline constexpr std::int64_t kDefaultMaxEntries = 10000;

// The sandbox's own bounds, set once at start-up.
struct SandboxLimits {
  std::int64_t MaxReadBytes = kDefaultMaxReadBytes;
  std::int64_t MaxEntries = kDefaultMaxEntries;
};

// Bounds of the serving side that the command line may change.
inline constexpr std::int64_t kDefaultMaxBodyBytes = 134217728;  // a request body on the network transports (128 MiB)
inline constexpr std::int64_t kDefaultMaxConcurrentCalls = 64;   // tool calls running at once, per transport
inline constexpr std::int64_t kDefaultCallQueue = 256;           // tool calls waiting for one of those
inline constexpr std::int64_t kDefaultShutdownGrace = 5;         // seconds in-flight calls get at a stop
inline constexpr std::int64_t kRateLimitWindowSeconds = 60;      // -rate-limit counts requests per minute

// Every field set to its default; AllowedOrigins is {"*"}.
HTTPConfig DefaultHTTPConfig();
SSEConfig DefaultSSEConfig();

// Validate a record and complete it in place: a zero takes the default where one applies (the
// session timeout only with sessions on, the heartbeat only with the GET stream on, the rate limit
// only with rate limiting on). The first invalid field gives "invalid <what>: <value> (<rule>)" and
// the record is left as it was found up to that field.
Status CompleteHTTPConfig(HTTPConfig& c);
Status CompleteSSEConfig(SSEConfig& c);

}  // namespace harborvault::types
