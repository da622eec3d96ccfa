#include "types/config.hpp"

namespace harborvault::types {

HTTPConfig DefaultHTTPConfig() {
  HTTPConfig c;
  c.Host = "127.0.0.1";
  c.Port = 8080;
  c.Path = "/mcp";
  c.EnableCORS = true;
  c.AllowedOrigins = std::vector<std::string>{"*"};
  c.ReadTimeout = 30;
  c.WriteTimeout = 30;
  c.MaxHeaderBytes = 1048576;
  c.EnableSessionManagement = true;
  c.SessionTimeout = 1800;
  c.EnableSSE = true;
  c.SSEHeartbeatInterval = 30;
  c.EnableRateLimit = false;
  c.RateLimitRequests = 100;
  c.RateLimitWindow = 60;
  return c;
}

SSEConfig DefaultSSEConfig() {
  SSEConfig c;
  c.Host = "127.0.0.1";
  c.Port = 8081;
  c.Path = "/sse";
  c.EnableCORS = true;
  c.AllowedOrigins = std::vector<std::string>{"*"};
  c.HeartbeatInterval = 30;
  c.MaxConnections = 100;
  c.EnableRateLimit = false;
  c.RateLimitRequests = 100;
  c.RateLimitWindow = 60;
  return c;
}

}  // namespace harborvault::types
