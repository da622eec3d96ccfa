// The HTTP transport: MCP over one endpoint ("/mcp" by default) where POST carries a JSON-RPC
// message and gets its reply, GET opens a heartbeat stream, DELETE ends a session and OPTIONS
// answers CORS preflights; plus "/health". Sessions, the GET stream, CORS and rate limiting follow
// the HTTPConfig record.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "http/http_message.hpp"
#include "http/mcp_messages.hpp"
#include "http/rate_limiter.hpp"
#include "http/start_latch.hpp"
#include "http/session_store.hpp"
#include "http/tool_registry.hpp"
#include "types/config.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"

namespace harborvault::http {

class HttpListener;
class PeriodicTask;
class HTTPTransportServer;

// Validates and completes config (defaults for absent or zero values, see the messages in the .cpp);
// no record means the defaults, with the loopback origins as the allowed origins. The server gets
// its own empty tool registry. A null clock is the steady clock (tests drive session expiry by hand).
Result<std::shared_ptr<HTTPTransportServer>> NewHTTPTransportServer(std::optional<types::HTTPConfig> config,
                                                                    Logger logger, SteadyClock clock = nullptr);

class HTTPTransportServer : public std::enable_shared_from_this<HTTPTransportServer> {
 public:
  ~HTTPTransportServer();
  HTTPTransportServer(const HTTPTransportServer&) = delete;
  HTTPTransportServer& operator=(const HTTPTransportServer&) = delete;

  // Where start-up binds the tools, after construction and before Start.
  ToolRegistry& toolRegistry() { return *tools; }
  std::shared_ptr<ToolRegistry> sharedToolRegistry() const { return tools; }
  const types::HTTPConfig& Config() const { return config; }

  // Binds the configured address now rather than in Start, and tells the port; port 0 asks the
  // system for a free one (tests). Start binds by itself when this was not called.
  Result<std::uint16_t> Listen();
  Result<std::uint16_t> Listen(std::uint16_t port);

  // Serves until the listener fails (its error, unchanged) or stop is requested, which begins a
  // graceful Shutdown without a deadline whose result Start returns. Also returns, with no error,
  // once a Shutdown called from elsewhere has completed.
  Status Start(std::stop_token stop);
  // Drops every session, stops accepting, closes idle connections and waits for the active ones
  // (GET streams included) until timeout; a timeout gives "context deadline exceeded".
  Status Shutdown(std::chrono::seconds timeout);

  // The answer to one request: the routes, refusals and handlers, without any socket. POSTs run on
  // worker threads, everything else on the I/O threads.
  HttpResponse route(HttpRequest& r);

  SessionStore& sessionStore() { return sessions; }
  std::size_t openConnections() const;

 private:
  friend Result<std::shared_ptr<HTTPTransportServer>> NewHTTPTransportServer(std::optional<types::HTTPConfig>, Logger,
                                                                             SteadyClock);
  HTTPTransportServer(types::HTTPConfig config, Logger logger, SteadyClock clock);

  void handleEndpoint(HttpResponse& w, HttpRequest& r);
  void handleMCPRequest(HttpResponse& w, HttpRequest& r);
  void handleSSEStream(HttpResponse& w, const HttpRequest& r);
  void handleSessionDelete(HttpResponse& w, const HttpRequest& r);

  types::HTTPConfig config;
  Logger logger;
  std::shared_ptr<HttpListener> server;  // none until Listen
  std::shared_ptr<ToolRegistry> tools;
  SessionStore sessions;
  std::shared_ptr<RateLimiter> rateLimiter;  // none when rate limiting is off
  McpMessageHandler messages;
  std::vector<std::string> allowedOrigins;
  bool checkHost = false;  // listening on loopback: refuse requests that name another host
  std::string address;     // host:port as listened on

  StartLatch latch;
  std::unique_ptr<PeriodicTask> expiryTask;
};

}  // namespace harborvault::http
