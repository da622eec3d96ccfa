// The SSE transport: a server-sent-events stream at the configured path ("/sse" by default) that
// first names its message URL in the standard "endpoint" event, says "connected" and then sends
// heartbeats; a message route at that path plus "/message"; and "/health". A POST to the message
// route that names an open stream (?sessionId=conn-N) gets 202 and its reply as a "message" event
// on that stream, as standard SSE clients expect; one without gets its JSON-RPC reply in its own
// response. Open streams are counted, limited, swept when their heartbeats stall and ended by the
// server's stop. The listener, start and stop and the shared route opening are the base's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/transport_server.hpp"
#include "types/config.hpp"
#include "types/mcp.hpp"

namespace harborvault::http {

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
  // Queues one whole JSON-RPC message (a reply, or a notification that answers no request) as a
  // "message" event; the same queue and refusals as Send.
  bool SendMessage(std::string json);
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
  // What the MCP core keeps for the client of this stream across the messages it posts (its
  // calls, its log level); its own messages go out as "message" events. Set when the stream opens.
  std::shared_ptr<mcp::Client> client;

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

// As NewHTTPTransportServer: validates and completes config (types::CompleteSSEConfig); no record
// means the defaults with the loopback origins as the allowed origins. A null clock is the steady clock.
Result<std::shared_ptr<SSETransportServer>> NewSSETransportServer(std::optional<types::SSEConfig> config, Logger logger,
                                                                  SteadyClock clock = nullptr);

class SSETransportServer : public TransportServer {
 public:
  ~SSETransportServer() override;

  const types::SSEConfig& Config() const { return config; }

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

  bool routeRequest(HttpResponse& w, HttpRequest& r) override;
  bool browserPath(std::string_view path) const override { return path == messagePath || path == config.Path; }
  // Every HeartbeatInterval seconds: cleanupStaleConnections.
  std::unique_ptr<PeriodicTask> beginServing(std::stop_token stop) override;
  // Ends every registered stream (as stopped by the server when Start's stop brought us here).
  void beginShutdown() override;

  void handleMessageRoute(HttpResponse& w, HttpRequest& r);
  void handleStreamRoute(HttpResponse& w, const HttpRequest& r);
  void handleSSEStream(HttpResponse& w, const HttpRequest& r);
  bool stopping() const;

  types::SSEConfig config;
  SteadyClock clock;
  std::string messagePath;

  mutable std::mutex connMu;  // guards connections
  std::unordered_map<std::string, std::shared_ptr<SSEConnection>> connections;
  std::atomic<std::int32_t> connCount{0};
  std::atomic<std::uint64_t> connSeq{0};

  std::stop_token startStop;  // set by Start before serving
  std::atomic<bool> started{false};
};

}  // namespace harborvault::http
