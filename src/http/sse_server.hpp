// The SSE transport: a server-sent-events stream at the configured path ("/sse" by default) that
// says "connected" and then sends heartbeats, a message route at that path plus "/message" whose
// POSTs get their JSON-RPC reply in their own response, and "/health". Open streams are counted,
// limited, swept when their heartbeats stall and ended by the server's stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/http_message.hpp"
#include "http/mcp_messages.hpp"
#include "http/rate_limiter.hpp"
#include "http/start_latch.hpp"
#include "http/tool_registry.hpp"
#include "types/config.hpp"
#include "types/mcp.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"

namespace harborvault::http {

class HttpListener;
class PeriodicTask;
class StreamControl;
class SSETransportServer;

// One open stream as the registry sees it.
class SSEConnection {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::size_t kMessageCapacity = 100;

  SSEConnection(std::string id, TimePoint now) : id(std::move(id)), createdAt(now), lastPing(now) {}

  void UpdateLastPing(TimePoint now);
  TimePoint GetLastPing() const;
  // Queues an event for the stream ("event: %s\ndata: %s\n\n"); false when the queue is full or closed.
  bool Send(const types::SSEMessage& message);
  // Asks the stream to end; true only the first time.
  bool raiseDone();
  // Ends the stream because the server stops (reported as such, unlike done).
  void endByServer();
  void closeMessages();
  // The stream has begun: from now on done and messages reach it.
  void attach(std::shared_ptr<StreamControl> control);
  void messageWritten();

  const std::string id;  // "conn-" and a number
  const TimePoint createdAt;

 private:
  mutable std::shared_mutex mu;  // guards lastPing
  TimePoint lastPing;
  std::mutex streamMu;  // guards the fields below
  std::shared_ptr<StreamControl> control;
  std::vector<std::string> early;  // messages queued before the stream began
  std::size_t queued = 0;
  bool done = false;
  bool messagesClosed = false;
};

// As NewHTTPTransportServer: validates and completes config; no record means the defaults with the
// loopback origins as the allowed origins. A null clock is the steady clock.
Result<std::shared_ptr<SSETransportServer>> NewSSETransportServer(std::optional<types::SSEConfig> config, Logger logger,
                                                                  SteadyClock clock = nullptr);

class SSETransportServer : public std::enable_shared_from_this<SSETransportServer> {
 public:
  ~SSETransportServer();
  SSETransportServer(const SSETransportServer&) = delete;
  SSETransportServer& operator=(const SSETransportServer&) = delete;

  ToolRegistry& toolRegistry() { return *tools; }
  std::shared_ptr<ToolRegistry> sharedToolRegistry() const { return tools; }
  const types::SSEConfig& Config() const { return config; }

  // As on the HTTP transport: bind now and learn the port; 0 asks for a free one.
  Result<std::uint16_t> Listen();
  Result<std::uint16_t> Listen(std::uint16_t port);
  // Serves until the listener fails or stop is requested; stop ends every open stream and then
  // runs Shutdown without a deadline, whose result Start returns.
  Status Start(std::stop_token stop);
  // Ends every registered stream, stops accepting and waits for the connections until timeout.
  Status Shutdown(std::chrono::seconds timeout);

  // The answer to one request, without any socket.
  HttpResponse route(HttpRequest& r);

  // Connection registry.
  std::string getNextConnID();
  Status addConnection(const std::shared_ptr<SSEConnection>& conn);
  void removeConnection(const std::string& id);
  // Removes every stream whose last heartbeat is more than three intervals old.
  void cleanupStaleConnections();
  std::int32_t connectionCount() const { return connCount.load(); }
  std::shared_ptr<SSEConnection> findConnection(const std::string& id) const;

 private:
  friend Result<std::shared_ptr<SSETransportServer>> NewSSETransportServer(std::optional<types::SSEConfig>, Logger,
                                                                           SteadyClock);
  friend class SSEStream;
  SSETransportServer(types::SSEConfig config, Logger logger, SteadyClock clock);

  void handleMessageRoute(HttpResponse& w, HttpRequest& r);
  void handleStreamRoute(HttpResponse& w, const HttpRequest& r);
  void handleSSEStream(HttpResponse& w, const HttpRequest& r);
  // Every HeartbeatInterval seconds: cleanupStaleConnections.
  void startConnectionCleanup();
  bool stopping() const;

  types::SSEConfig config;
  Logger logger;
  SteadyClock clock;
  std::shared_ptr<HttpListener> server;  // none until Listen
  std::shared_ptr<ToolRegistry> tools;
  std::shared_ptr<RateLimiter> rateLimiter;  // none when rate limiting is off
  McpMessageHandler messages;
  std::vector<std::string> allowedOrigins;
  bool checkHost = false;
  std::string address;
  std::string messagePath;

  mutable std::mutex connMu;  // guards connections
  std::unordered_map<std::string, std::shared_ptr<SSEConnection>> connections;
  std::atomic<std::int32_t> connCount{0};
  std::atomic<std::uint64_t> connSeq{0};

  StartLatch latch;
  std::stop_token startStop;           // set by Start before serving
  std::atomic<bool> started{false};
  std::unique_ptr<PeriodicTask> cleanupTask;
};

}  // namespace harborvault::http
