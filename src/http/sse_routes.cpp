#include "http/sse_routes.hpp"

#include <algorithm>

namespace harborvault::http {

// ---- SSEConnection -----------------------------------------------------------------------------

void SSEConnection::UpdateLastPing(TimePoint now) {
  std::unique_lock lock(mu);
  lastPing = now;
}

SSEConnection::TimePoint SSEConnection::GetLastPing() const {
  std::shared_lock lock(mu);
  return lastPing;
}

bool SSEConnection::Send(const types::SSEMessage& message) {
  std::string text = "event: " + message.Event + "\ndata: " + message.Data + "\n\n";
  std::lock_guard lock(streamMu);
  if (messagesClosed || queued >= kMessageCapacity) return false;
  ++queued;
  if (control) {
    control->Send(std::move(text));
  } else {
    early.push_back(std::move(text));
  }
  return true;
}

void SSEConnection::messageWritten() {
  std::lock_guard lock(streamMu);
  if (queued > 0) --queued;
}

bool SSEConnection::raiseDone() {
  std::shared_ptr<StreamControl> c;
  {
    std::lock_guard lock(streamMu);
    if (done) return false;
    done = true;
    c = control;
  }
  if (c) c->End(StreamEnd::Ended);
  return true;
}

void SSEConnection::endByServer() {
  std::shared_ptr<StreamControl> c;
  {
    std::lock_guard lock(streamMu);
    c = control;
  }
  if (c) c->End(StreamEnd::ServerStopped);
}

void SSEConnection::closeMessages() {
  std::lock_guard lock(streamMu);
  messagesClosed = true;
}

void SSEConnection::attach(std::shared_ptr<StreamControl> c) {
  std::vector<std::string> pending;
  bool endNow = false;
  {
    std::lock_guard lock(streamMu);
    control = c;
    pending.swap(early);
    endNow = done || messagesClosed;
  }
  for (std::string& text : pending) c->Send(std::move(text));
  // done raised between registration and the stream's start: the stream ends at its first turn.
  if (endNow) c->End(StreamEnd::Ended);
}

// ---- the stream ----------------------------------------------------------------------------------

class SSEStream : public EventStream {
 public:
  SSEStream(SSETransportServer& server, std::shared_ptr<SSEConnection> conn) : server(server), conn(std::move(conn)) {}
  void Opened(const std::shared_ptr<StreamControl>& control) override {
    conn->attach(control);
    if (server.stopping()) control->End(StreamEnd::ServerStopped);
  }
  std::string Opening() override { return "event: connected\ndata: {\"connectionId\":\"" + conn->id + "\"}\n\n"; }
  std::chrono::milliseconds Interval() const override { return std::chrono::seconds(server.config.HeartbeatInterval); }
  std::string Tick() override { return ": heartbeat\n\n"; }
  void Written(WriteKind kind, const std::string* error) override {
    switch (kind) {
      case WriteKind::Opening:
        break;  // a failed greeting shows up at the next heartbeat
      case WriteKind::Heartbeat:
        if (error) {
          server.logger.Error("failed to send heartbeat", {{"conn_id", conn->id}, {"error", *error}});
        } else {
          conn->UpdateLastPing(server.clock());
        }
        break;
      case WriteKind::Message:
        conn->messageWritten();
        if (error) server.logger.Error("failed to send message", {{"conn_id", conn->id}, {"error", *error}});
        break;
    }
  }
  void Closed(StreamEnd why) override {
    switch (why) {
      case StreamEnd::Ended:
        server.logger.Info("SSE connection closed", {{"conn_id", conn->id}});
        break;
      case StreamEnd::ClientGone:
        server.logger.Info("SSE connection closed by client", {{"conn_id", conn->id}});
        break;
      case StreamEnd::ServerStopped:
        server.logger.Info("SSE connection closed by server shutdown", {{"conn_id", conn->id}});
        break;
      case StreamEnd::WriteFailed:
        break;  // Written said why
    }
    server.removeConnection(conn->id);
  }

 private:
  // The listener, owned by the server, ends every stream before the server goes.
  SSETransportServer& server;
  std::shared_ptr<SSEConnection> conn;
};

// ---- the server ----------------------------------------------------------------------------------

Result<std::shared_ptr<SSETransportServer>> NewSSETransportServer(std::optional<types::SSEConfig> config, Logger logger,
                                                                  SteadyClock clock) {
  Result<types::SSEConfig> c = CompletedConfig(std::move(config), types::DefaultSSEConfig, types::CompleteSSEConfig);
  if (!c.ok()) return c.error();
  return std::shared_ptr<SSETransportServer>(
      new SSETransportServer(std::move(c.value()), std::move(logger), std::move(clock)));
}

SSETransportServer::SSETransportServer(types::SSEConfig cfg, Logger lg, SteadyClock clk)
    : TransportServer(
          Settings{
              .name = "SSE",
              .host = cfg.Host,
              .port = static_cast<std::uint16_t>(cfg.Port),
              // No read or write timeout: streams stay open for as long as they like, and a message
              // may take its time. Only the header is bounded, as the HTTP transport's read timeout
              // bounds it, so that a client trickling it in cannot keep a connection for ever.
              .listener = {.headerTimeout = std::chrono::seconds(types::kDefaultReadTimeout),
                           .headerLimit = static_cast<std::size_t>(types::kDefaultMaxHeaderBytes)},
              .enableCORS = cfg.EnableCORS,
              .allowedOrigins = cfg.AllowedOrigins.value_or(std::vector<std::string>{}),
              .cors = CorsProfile::SSE,
              .enableRateLimit = cfg.EnableRateLimit,
              .rateLimitRequests = cfg.RateLimitRequests,
              .rateLimitWindow = cfg.RateLimitWindow,
          },
          std::move(lg)),
      config(std::move(cfg)),
      clock(clk ? std::move(clk) : SteadyClock([] { return std::chrono::steady_clock::now(); })),
      messagePath(config.Path + "/message") {}

SSETransportServer::~SSETransportServer() { stopServing(); }

bool SSETransportServer::stopping() const { return started.load() && startStop.stop_requested(); }

std::unique_ptr<PeriodicTask> SSETransportServer::beginServing(std::stop_token stop) {
  logger.Info("starting SSE transport server", {{"address", listenAddress()}, {"path", config.Path}});
  startStop = stop;
  started.store(true);
  return std::make_unique<PeriodicTask>(std::chrono::seconds(config.HeartbeatInterval),
                                        [this] { cleanupStaleConnections(); });
}

void SSETransportServer::beginShutdown() {
  logger.Info("shutting down SSE transport server", {{"active_connections", connCount.load()}});
  std::vector<std::shared_ptr<SSEConnection>> open;
  {
    std::lock_guard lock(connMu);
    for (const auto& [id, c] : connections) open.push_back(c);
    connections.clear();
    connCount.store(0);
  }
  for (const auto& c : open) {
    logger.Debug("closing SSE connection", {{"conn_id", c->id}});
    // When Start's stop brought us here the streams say so; the first reason given is the one kept.
    if (stopping()) c->endByServer();
    c->raiseDone();
  }
  if (!open.empty()) logger.Info("closed SSE connections", {{"count", open.size()}});
}

std::string SSETransportServer::getNextConnID() { return "conn-" + std::to_string(++connSeq); }
Status SSETransportServer::addConnection(const std::shared_ptr<SSEConnection>& conn) {
  const auto limit = static_cast<std::int32_t>(std::min<std::int64_t>(config.MaxConnections, INT32_MAX));
  std::int32_t current = connCount.load();
  do {
    if (current >= limit) return Error("maximum connections reached: " + std::to_string(config.MaxConnections));
  } while (!connCount.compare_exchange_weak(current, current + 1));
  {
    std::lock_guard lock(connMu);
    connections[conn->id] = conn;
  }
  logger.Info("SSE connection added", {{"conn_id", conn->id}, {"total_connections", current + 1}});
  return {};
}

void SSETransportServer::removeConnection(const std::string& id) {
  std::shared_ptr<SSEConnection> conn;
  {
    std::lock_guard lock(connMu);
    auto it = connections.find(id);
    if (it == connections.end()) return;
    conn = std::move(it->second);
    connections.erase(it);
  }
  conn->raiseDone();
  conn->closeMessages();
  std::int32_t remaining = connCount.fetch_sub(1) - 1;
  logger.Info("SSE connection removed", {{"conn_id", id}, {"remaining_connections", remaining}});
}

void SSETransportServer::cleanupStaleConnections() {
  const auto limit = std::chrono::seconds(3 * config.HeartbeatInterval);
  const auto now = clock();
  std::vector<std::string> stale;
  {
    std::lock_guard lock(connMu);
    for (const auto& [id, c] : connections) {
      if (now - c->GetLastPing() > limit) stale.push_back(id);
    }
  }
  for (const std::string& id : stale) {
    logger.Warn("removing stale connection", {{"conn_id", id}, {"timeout", std::chrono::nanoseconds(limit)}});
    removeConnection(id);
  }
}

std::shared_ptr<SSEConnection> SSETransportServer::findConnection(const std::string& id) const {
  std::lock_guard lock(connMu);
  auto it = connections.find(id);
  return it == connections.end() ? nullptr : it->second;
}

bool SSETransportServer::routeRequest(HttpResponse& w, HttpRequest& r) {
  if (r.path == messagePath) {
    handleMessageRoute(w, r);
  } else if (r.path == config.Path) {
    handleStreamRoute(w, r);
  } else {
    return false;
  }
  return true;
}

void SSETransportServer::handleMessageRoute(HttpResponse& w, HttpRequest& r) {
  if (!openBrowserRoute(w, r)) return;
  if (r.method != "POST") {
    writePlainError(w, 405, "Method not allowed");
    return;
  }
  if (!admit(w, r)) return;
  if (!checkProtocolVersion(w, r, logger)) return;
  messages.handleMCPMessage(w, r);
}

void SSETransportServer::handleStreamRoute(HttpResponse& w, const HttpRequest& r) {
  if (!openBrowserRoute(w, r)) return;
  if (r.method != "GET") {
    writePlainError(w, 405, "Method not allowed");
    return;
  }
  if (!admit(w, r, "rate limit exceeded for SSE connection")) return;
  handleSSEStream(w, r);
}

void SSETransportServer::handleSSEStream(HttpResponse& w, const HttpRequest& r) {
  w.headers.Set("Content-Type", "text/event-stream");
  w.headers.Set("Cache-Control", "no-cache");
  w.headers.Set("Connection", "keep-alive");
  auto conn = std::make_shared<SSEConnection>(getNextConnID(), clock());
  // Weak: a call still running may hold the client after the stream is gone.
  conn->client = std::make_shared<mcp::Client>([weak = std::weak_ptr<SSEConnection>(conn)](std::string message) {
    std::shared_ptr<SSEConnection> c = weak.lock();
    return c && c->Send(types::SSEMessage{.Event = "message", .Data = std::move(message)});
  });
  if (Status st = addConnection(conn); !st.ok()) {
    logger.Error("failed to add connection", {{"error", st.error()}});
    writePlainError(w, 503, st.error().message());
    return;
  }
  logger.Info("new SSE connection established", {{"conn_id", conn->id}, {"remote_addr", r.remoteAddr}});
  w.stream = std::make_shared<SSEStream>(*this, std::move(conn));
}

}  // namespace harborvault::http
