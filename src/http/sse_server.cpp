/*
 * Runs an SSE server from checking its configuration to shutting down. The factory completes the
 * settings and builds the server, Listen binds the port and routes requests through a weak
 * reference, and Start adds a periodic sweep and serves until the end. A GET on the stream path
 * registers an SSEConnection and returns an SSEStream that greets, sends heartbeats and
 * unregisters itself on closing, while a POST on the message path is answered in its own response.
 * The connection map has a mutex and its count is atomic, since handlers, stream callbacks, the
 * sweep and shutdown all use them.
 */
#include "http/sse_server.hpp"

#include <algorithm>

#include "http/cors.hpp"
#include "http/http_common.hpp"
#include "http/periodic_task.hpp"
#include "util/strings.hpp"

namespace harborvault::http {
namespace {

// Builds the shared error wording: port 70000 gives "invalid port: 70000 (must be 1-65535)".
std::string invalid(std::string_view what, std::int64_t value, std::string_view rule) {
  return "invalid " + std::string(what) + ": " + std::to_string(value) + " (" + std::string(rule) + ")";
}

// Changes the record in place. Zero stands for "use the default" in the interval and the limits,
// while negative values are refused; a zero port is refused too. Checking stops at the first
// error, by which time earlier fields may already have been filled in.
Status completeConfig(types::SSEConfig& c) {
  if (c.Port < 1 || c.Port > 65535) return Error(invalid("port", c.Port, "must be 1-65535"));
  if (c.HeartbeatInterval < 0) return Error(invalid("heartbeat interval", c.HeartbeatInterval, "must be >= 0"));
  if (c.HeartbeatInterval == 0) c.HeartbeatInterval = 30;
  if (c.MaxConnections < 0) return Error(invalid("max connections", c.MaxConnections, "must be >= 0"));
  if (c.MaxConnections == 0) c.MaxConnections = 100;
  if (c.RateLimitRequests < 0) return Error(invalid("rate limit requests", c.RateLimitRequests, "must be >= 0"));
  if (c.RateLimitWindow < 0) return Error(invalid("rate limit window", c.RateLimitWindow, "must be >= 0"));
  // The rate defaults are filled in only when limiting is on, so a disabled limiter may keep
  // zeros; negative values are refused either way.
  if (c.EnableRateLimit) {
    if (c.RateLimitRequests == 0) c.RateLimitRequests = 100;
    if (c.RateLimitWindow == 0) c.RateLimitWindow = 60;
  }
  // Both routes are matched exactly and must not hide the health route.
  if (c.Path.empty() || c.Path.front() != '/' || c.Path == "/health" || c.Path + "/message" == "/health") {
    return Error("invalid path: " + util::Quote(c.Path) + " (must be an absolute path other than /health)");
  }
  return {};
}

}  // namespace

// ---- SSEConnection -----------------------------------------------------------------------------

void SSEConnection::UpdateLastPing(TimePoint now) {
  // lastPing has its own lock, so recording a heartbeat does not wait for senders that hold
  // streamMu.
  std::unique_lock lock(mu);
  lastPing = now;
}

SSEConnection::TimePoint SSEConnection::GetLastPing() const {
  std::shared_lock lock(mu);
  return lastPing;
}

bool SSEConnection::Send(const types::SSEMessage& message) {
  // The event text is built before locking, so copying a long message does not hold up other users
  // of the stream's state.
  std::string text = "event: " + message.Event + "\ndata: " + message.Data + "\n\n";
  std::lock_guard lock(streamMu);
  // The limit covers messages waiting in early as well as those handed to control and not yet
  // reported written. At 100 the caller gets false immediately and nothing is queued.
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
  // Pairs with the increment in Send; the test stops the unsigned count from going below zero.
  if (queued > 0) --queued;
}

bool SSEConnection::raiseDone() {
  std::shared_ptr<StreamControl> c;
  {
    std::lock_guard lock(streamMu);
    // A second call leaves here, so End(Ended) is requested at most once through this method.
    if (done) return false;
    done = true;
    c = control;
  }
  // Called with streamMu released, so End may lead back into this connection without a deadlock.
  // When control is still null, attach sees done later and ends the stream then.
  if (c) c->End(StreamEnd::Ended);
  return true;
}

void SSEConnection::endByServer() {
  std::shared_ptr<StreamControl> c;
  {
    std::lock_guard lock(streamMu);
    c = control;
  }
  // Has no effect before attach, and no flag records the attempt; the stopping() test in Opened
  // catches a stream that opens after the stop.
  if (c) c->End(StreamEnd::ServerStopped);
}

// Separate from done: raising done alone does not make Send refuse, this flag does.
void SSEConnection::closeMessages() {
  std::lock_guard lock(streamMu);
  messagesClosed = true;
}

void SSEConnection::attach(std::shared_ptr<StreamControl> c) {
  std::vector<std::string> pending;
  bool endNow = false;
  {
    std::lock_guard lock(streamMu);
    // Swapping early out in the same locked step as setting control means a concurrent Send cannot
    // add to early after it has been emptied.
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
  // Shares ownership of the connection, which keeps conn valid in the callbacks after
  // removeConnection has erased the map entry.
  SSEStream(SSETransportServer& server, std::shared_ptr<SSEConnection> conn) : server(server), conn(std::move(conn)) {}
  void Opened(const std::shared_ptr<StreamControl>& control) override {
    conn->attach(control);
    // Catches a stop requested before control was attached, when endByServer had nothing to call.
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
          // Uses the same clock as the connection's creation and the sweep, so the ages compared
          // there are consistent. A failed heartbeat leaves the old time, and the stream grows
          // stale.
          conn->UpdateLastPing(server.clock());
        }
        break;
      case WriteKind::Message:
        // Runs for failed writes too, since the message has left the queue in either case.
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
    // Reached for every reason, so the slot is returned however the stream ended. After a sweep or
    // shutdown the id is already gone and the call does nothing.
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
  // The default origins apply only when no record is given; a record without AllowedOrigins gets
  // an empty list in the constructor.
  if (!config) {
    config = types::DefaultSSEConfig();
    config->AllowedOrigins = ParseAllowedOrigins(kDefaultAllowedOrigins);
  }
  if (Status st = completeConfig(*config); !st.ok()) return st.error();
  // The server must be owned by a shared_ptr because Listen relies on weak_from_this. The logger
  // is copied, not moved, as the rate limiter below needs it too.
  std::shared_ptr<SSETransportServer> s(new SSETransportServer(std::move(*config), logger, std::move(clock)));
  // Without limiting, rateLimiter stays null, and the routes pass that null pointer on to
  // admitRequest.
  if (s->config.EnableRateLimit) {
    s->rateLimiter = NewLoggedRateLimiter(s->config.RateLimitRequests, s->config.RateLimitWindow, logger);
  }
  return s;
}

// Later members are built from config, not cfg, which has been moved from by then. Host checking
// is switched on only when the configured host is a loopback one.
SSETransportServer::SSETransportServer(types::SSEConfig cfg, Logger lg, SteadyClock clk)
    : config(std::move(cfg)),
      logger(std::move(lg)),
      clock(clk ? std::move(clk) : SteadyClock([] { return std::chrono::steady_clock::now(); })),
      tools([&] {
        auto registry = NewToolRegistry();
        registry->SetLogger(logger);
        return registry;
      }()),
      messages(tools, logger),
      allowedOrigins(config.AllowedOrigins.value_or(std::vector<std::string>{})),
      checkHost(isLoopbackListenHost(config.Host)),
      messagePath(config.Path + "/message") {}

// The sweep goes first because its callback uses this object; stopping the listener then comes
// before the members its streams refer to are destroyed.
SSETransportServer::~SSETransportServer() {
  cleanupTask.reset();
  if (server) server->Stop();
}

Result<std::uint16_t> SSETransportServer::Listen() { return Listen(static_cast<std::uint16_t>(config.Port)); }

Result<std::uint16_t> SSETransportServer::Listen(std::uint16_t port) {
  // Listening twice is harmless: the second call returns the port already bound and ignores its
  // argument.
  if (server) return server->Port();
  ListenerOptions opts;
  opts.host = config.Host;
  opts.port = port;
  opts.headerLimit = 1048576;  // no read or write timeout: streams stay open for as long as they like
  // The server owns the listener that is given this handler, so a strong reference here could keep
  // the server alive for ever. A request that arrives once the server is gone gets a 503.
  auto handler = [weak = weak_from_this()](HttpRequest& r) {
    if (auto self = weak.lock()) return self->route(r);
    HttpResponse w;
    writePlainError(w, 503, "Service Unavailable");
    return w;
  };
  Result<std::shared_ptr<HttpListener>> listener = HttpListener::Listen(std::move(opts), handler, logger);
  if (!listener.ok()) return listener.error();
  server = std::move(listener.value());
  // Takes the port from the listener, which may differ from the configured one when Listen was
  // called with another.
  address = config.Host + ":" + std::to_string(server->Port());
  return server->Port();
}

// The order of the two tests matters: startStop is a plain member, and reading started as true
// guarantees that Start's write to it is visible.
bool SSETransportServer::stopping() const { return started.load() && startStop.stop_requested(); }

Status SSETransportServer::Start(std::stop_token stop) {
  // A caller may have listened beforehand, for instance to learn the port; otherwise the
  // configured port is bound now and a failure ends Start before anything is logged.
  if (!server) {
    if (Result<std::uint16_t> port = Listen(); !port.ok()) return port.error();
  }
  logger.Info("starting SSE transport server", {{"address", address}, {"path", config.Path}});
  startStop = stop;
  started.store(true);
  startConnectionCleanup();
  // The first callback ends the sweep, the second shuts down without a deadline, since the maximum
  // timeout is above the 24 hour bound in Shutdown.
  return ServeUntilEnd(
      *server, latch, stop, [this] { cleanupTask.reset(); },
      [this] { return Shutdown(std::chrono::seconds::max()); });
}

Status SSETransportServer::Shutdown(std::chrono::seconds timeout) {
  // Without a listener there is nothing to end, so this succeeds without touching the latch.
  if (!server) return {};
  logger.Info("shutting down SSE transport server", {{"active_connections", connCount.load()}});
  // The streams are copied out and ended after connMu is released, because closing one calls
  // removeConnection, which needs that lock. With the map already empty, those calls do not lower
  // the zeroed count.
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
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // 30 seconds gives a deadline; 24 hours or more means none. Adding the maximum number of seconds
  // to the current time would overflow the clock's finer ticks.
  if (timeout < std::chrono::hours(24)) deadline = std::chrono::steady_clock::now() + timeout;
  Status st = server->Shutdown(deadline);
  if (!st.ok()) {
    logger.Error("error during server shutdown", {{"error", st.error()}});
  } else {
    logger.Info("SSE transport server shutdown complete");
  }
  // Signalled after a failed shutdown as well, so the latch does not depend on the listener's
  // result.
  latch.ShutdownCompleted();
  return st;
}

void SSETransportServer::startConnectionCleanup() {
  // Stopped by Start when its stop is requested (and by the destructor).
  cleanupTask = std::make_unique<PeriodicTask>(std::chrono::seconds(config.HeartbeatInterval),
                                               [this] { cleanupStaleConnections(); });
}

std::string SSETransportServer::getNextConnID() { return "conn-" + std::to_string(++connSeq); }

Status SSETransportServer::addConnection(const std::shared_ptr<SSEConnection>& conn) {
  // Capped so that a configured limit beyond 32 bits cannot turn negative in the cast; the error
  // message still gives the configured number.
  const auto limit = static_cast<std::int32_t>(std::min<std::int64_t>(config.MaxConnections, INT32_MAX));
  // Reserves a slot before touching the map. If another thread changes the count first, the
  // exchange fails and reloads current, so the limit is tested again with the new value.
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
    // An unknown id is normal here: the sweep, shutdown and the stream's own closing can each get
    // to a connection first.
    if (it == connections.end()) return;
    conn = std::move(it->second);
    connections.erase(it);
  }
  // Ending the stream and closing its queue happen outside connMu, so other lookups are not held
  // up by them.
  conn->raiseDone();
  conn->closeMessages();
  std::int32_t remaining = connCount.fetch_sub(1) - 1;
  logger.Info("SSE connection removed", {{"conn_id", id}, {"remaining_connections", remaining}});
}

void SSETransportServer::cleanupStaleConnections() {
  // The sweep runs once per interval, so with the default of 30 seconds a silent stream is dropped
  // roughly 90 to 120 seconds after its last good heartbeat.
  const auto limit = std::chrono::seconds(3 * config.HeartbeatInterval);
  const auto now = clock();
  std::vector<std::string> stale;
  {
    std::lock_guard lock(connMu);
    for (const auto& [id, c] : connections) {
      if (now - c->GetLastPing() > limit) stale.push_back(id);
    }
  }
  // removeConnection takes connMu, which is not recursive, so the ids are gathered first and
  // removed after the lock is released.
  for (const std::string& id : stale) {
    logger.Warn("removing stale connection", {{"conn_id", id}, {"timeout", std::chrono::nanoseconds(limit)}});
    removeConnection(id);
  }
}

// The caller shares ownership, so the result stays valid even if the connection is removed
// immediately afterwards.
std::shared_ptr<SSEConnection> SSETransportServer::findConnection(const std::string& id) const {
  std::lock_guard lock(connMu);
  auto it = connections.find(id);
  return it == connections.end() ? nullptr : it->second;
}

HttpResponse SSETransportServer::route(HttpRequest& r) {
  HttpResponse w;
  // Answered before the host check and the rate limit, so a health probe works under any Host
  // header.
  if (r.path == "/health") {
    w.headers.Set("Content-Type", "text/plain; charset=utf-8");
    w.body = "OK";
    return w;
  }
  if (checkHost && !hostAllowed(r.headers.Get("Host"))) {
    logger.Warn("host not allowed", {{"host", r.headers.Get("Host")}, {"remote_addr", r.remoteAddr}});
    writePlainError(w, 403, "Host not allowed");
    return w;
  }
  if (r.path == messagePath) {
    handleMessageRoute(w, r);
  } else if (r.path == config.Path) {
    handleStreamRoute(w, r);
  } else {
    writePlainError(w, 404, "404 page not found");
  }
  return w;
}

void SSETransportServer::handleMessageRoute(HttpResponse& w, HttpRequest& r) {
  if (!openBrowserRoute(w, r, config.EnableCORS, allowedOrigins, CorsProfile::SSE, logger)) return;
  // The method is checked before admission, so a request with the wrong method does not get as far
  // as the rate limiter.
  if (r.method != "POST") {
    writePlainError(w, 405, "Method not allowed");
    return;
  }
  if (!admitRequest(rateLimiter.get(), w, r, logger)) return;
  if (!checkProtocolVersion(w, r, logger)) return;
  messages.handleMCPMessage(w, r);
}

void SSETransportServer::handleStreamRoute(HttpResponse& w, const HttpRequest& r) {
  if (!openBrowserRoute(w, r, config.EnableCORS, allowedOrigins, CorsProfile::SSE, logger)) return;
  if (r.method != "GET") {
    writePlainError(w, 405, "Method not allowed");
    return;
  }
  if (!admitRequest(rateLimiter.get(), w, r, logger, "rate limit exceeded for SSE connection")) return;
  handleSSEStream(w, r);
}

void SSETransportServer::handleSSEStream(HttpResponse& w, const HttpRequest& r) {
  w.headers.Set("Content-Type", "text/event-stream");
  w.headers.Set("Cache-Control", "no-cache");
  w.headers.Set("Connection", "keep-alive");
  // The creation time doubles as the first ping time, which gives a new stream the full three
  // intervals before it can count as stale.
  auto conn = std::make_shared<SSEConnection>(getNextConnID(), clock());
  // Must succeed before a stream is attached to the response, because a refused connection has no
  // slot for Closed to give back.
  if (Status st = addConnection(conn); !st.ok()) {
    logger.Error("failed to add connection", {{"error", st.error()}});
    writePlainError(w, 503, st.error().message());
    return;
  }
  logger.Info("new SSE connection established", {{"conn_id", conn->id}, {"remote_addr", r.remoteAddr}});
  w.stream = std::make_shared<SSEStream>(*this, std::move(conn));
}

}  // namespace harborvault::http
