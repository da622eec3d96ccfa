/*
 * Serves server-sent-event streams and takes the JSON-RPC messages clients post beside them. A GET
 * on the configured path registers an SSEConnection under a fresh id and gives the response an
 * SSEStream, whose callbacks greet the client, send heartbeats and unregister the connection at
 * the end. A POST on the message path is answered in its own response or, when its sessionId names
 * a registered stream, through that connection's queue. Request handling, the periodic sweep and
 * shutdown share the connection map and an atomic count; a slot is counted before its map entry
 * exists and given back once the entry is erased.
 */
#include "http/sse_routes.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace harborvault::http {
namespace {

// Accepts both cases ('f' and 'F' give 15) and returns -1 for any other character, so the decoder
// tests and converts with the same function.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first value of a query parameter in a request target, percent-decoded ('+' as a blank);
// none when the target has no such parameter.
std::optional<std::string> queryValue(std::string_view target, std::string_view name) {
  // The name is compared as sent, without decoding. For "/sse/message?sessionId=conn-7&x=1#top"
  // the fragment is cut off first, then the pairs "sessionId=conn-7" and "x=1" are tried in turn.
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  rest = rest.substr(0, rest.find('#'));
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // Moves on before the pair is examined, so the continue below cannot meet the same pair again.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    // A parameter without '=' yields an empty string, not none, so the message route still looks
    // it up as a stream id.
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        out += ' ';
      } else if (raw[i] == '%' && i + 2 < raw.size() && hexDigit(raw[i + 1]) >= 0 && hexDigit(raw[i + 2]) >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a slash. An escape that is cut short or not hexadecimal,
        // such as "%2" or "%zz", fails the test above and is copied unchanged.
        out += static_cast<char>(hexDigit(raw[i + 1]) * 16 + hexDigit(raw[i + 2]));
        i += 2;
      } else {
        out += raw[i];
      }
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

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
  // queued counts messages accepted but not yet reported by messageWritten, including those
  // waiting in early. With 100 outstanding the next is refused at once instead of blocking the
  // sender; heartbeats do not pass through here and use no place.
  if (messagesClosed || queued >= kMessageCapacity) return false;
  ++queued;
  if (control) {
    control->Send(std::move(text));
  } else {
    early.push_back(std::move(text));
  }
  return true;
}

bool SSEConnection::SendMessage(std::string json) {
  return Send(types::SSEMessage{.Event = "message", .Data = std::move(json)});
}

void SSEConnection::messageWritten() {
  std::lock_guard lock(streamMu);
  // The guard keeps the unsigned count from wrapping round to a huge value, which would make Send
  // refuse everything.
  if (queued > 0) --queued;
}

bool SSEConnection::raiseDone() {
  // control is copied under the lock but End is called after its release, so whatever End sets off
  // may take streamMu again. Before attach there is no control, and the done flag alone makes
  // attach end the stream.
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

// Leaves no flag behind: without an attached control it does nothing, and SSEStream::Opened covers
// that case by asking stopping() itself.
void SSEConnection::endByServer() {
  std::shared_ptr<StreamControl> c;
  {
    std::lock_guard lock(streamMu);
    c = control;
  }
  if (c) c->End(StreamEnd::ServerStopped);
}

// Shuts out holders that outlive the removal, such as a reply that is ready only after the stream
// has left the registry.
void SSEConnection::closeMessages() {
  std::lock_guard lock(streamMu);
  messagesClosed = true;
}

// Setting control and emptying early are one locked step, so a concurrent Send uses one or the
// other and no text is stranded in early. The texts taken over were counted in queued when
// accepted and are not counted again.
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
  // This is a strong reference, so the connection outlives its map entry for as long as the stream
  // object exists.
  SSEStream(SSETransportServer& server, std::shared_ptr<SSEConnection> conn) : server(server), conn(std::move(conn)) {}
  void Opened(const std::shared_ptr<StreamControl>& control) override {
    conn->attach(control);
    if (server.stopping()) control->End(StreamEnd::ServerStopped);
  }
  // Standard clients wait for the endpoint event before they send anything; the URL is relative
  // to the stream's, so it holds behind a proxy that maps the server under another host.
  std::string Opening() override {
    // For path "/sse" and id "conn-7" the URL is "/sse/message?sessionId=conn-7". The parameter
    // name must match the one handleMessageRoute looks up.
    return "event: endpoint\ndata: " + server.messagePath + "?sessionId=" + conn->id + "\n\n" +
           "event: connected\ndata: {\"connectionId\":\"" + conn->id + "\"}\n\n";
  }
  std::chrono::milliseconds Interval() const override { return std::chrono::seconds(server.config.HeartbeatInterval); }
  std::string Tick() override { return ": heartbeat\n\n"; }
  void Written(WriteKind kind, const std::string* error) override {
    switch (kind) {
      case WriteKind::Opening:
        break;  // a failed greeting shows up at the next heartbeat
      case WriteKind::Heartbeat:
        if (error && *error == kWriteTimedOut) {
          // A client that stopped reading is its own doing: said once, without a server error's trace.
          server.logger.Warn("failed to send heartbeat", {{"conn_id", conn->id}, {"error", *error}});
        } else if (error) {
          server.logger.Error("failed to send heartbeat", {{"conn_id", conn->id}, {"error", *error}});
        } else {
          // A heartbeat written without error is what keeps the stream from the sweep; written
          // messages do not move lastPing.
          conn->UpdateLastPing(server.clock());
        }
        break;
      case WriteKind::Message:
        // The place is given back before the error is examined, so a failed write does not use up
        // the queue.
        conn->messageWritten();
        if (error && *error == kWriteTimedOut) {
          server.logger.Warn("failed to send message", {{"conn_id", conn->id}, {"error", *error}});
        } else if (error) {
          server.logger.Error("failed to send message", {{"conn_id", conn->id}, {"error", *error}});
        }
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
    // Frees the slot taken by addConnection. If the sweep or shutdown has already taken the entry
    // out, this finds nothing and the count is not lowered twice.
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
  // The constructor is private, so make_shared could not call it; this function reaches it as a
  // friend.
  return std::shared_ptr<SSETransportServer>(
      new SSETransportServer(std::move(c.value()), std::move(logger), std::move(clock)));
}

// The base is initialised before the members, so its settings can still read cfg before it is
// moved into config. messagePath is built from config because cfg has been moved from by then.
SSETransportServer::SSETransportServer(types::SSEConfig cfg, Logger lg, SteadyClock clk)
    : TransportServer(
          Settings{
              .name = "SSE",
              .host = cfg.Host,
              .port = static_cast<std::uint16_t>(cfg.Port),
              // No read timeout: a message's body may take its time. The header is bounded as the
              // HTTP transport's read timeout bounds it, so that a client trickling it in cannot
              // keep a connection for ever, and so is a kept-alive connection's wait between
              // requests. Each write has the HTTP transport's bound, not the whole answer: streams
              // stay open as long as their heartbeats get through, and a client that stops reading
              // is dropped instead of holding its connection and queued messages for ever.
              .listener = {.idleTimeout = std::chrono::seconds(types::kDefaultIdleTimeout),
                           .headerTimeout = std::chrono::seconds(types::kDefaultReadTimeout),
                           .writeTimeout = std::chrono::seconds(types::kDefaultWriteTimeout),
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

// Serving stops while this class's members still exist, because open streams hold a plain
// reference to the server and call removeConnection as they close.
SSETransportServer::~SSETransportServer() { stopServing(); }

// started is tested first because it is stored after startStop: a thread that reads true also sees
// the token written before it.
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
  // The map is emptied and the count zeroed under one lock, and the streams are ended from the
  // copy. Their Closed callbacks take connMu through removeConnection, find no entry and leave the
  // count alone.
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

// The counter is raised before use, so the first id is "conn-1". A connection refused afterwards
// still uses up its number.
std::string SSETransportServer::getNextConnID() { return "conn-" + std::to_string(++connSeq); }
Status SSETransportServer::addConnection(const std::shared_ptr<SSEConnection>& conn) {
  // The count is 32 bits wide, so a larger configured limit is capped before the narrowing cast.
  const auto limit = static_cast<std::int32_t>(std::min<std::int64_t>(config.MaxConnections, INT32_MAX));
  // The slot is reserved by compare-and-swap. With a limit of 100 and a count of 99, two callers
  // may both read 99; one stores 100, the other's exchange fails, reloads 100 and is refused.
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
  // Erasing under the lock decides between callers with the same id: one finds the entry and
  // finishes the removal, the other returns. conn keeps the object alive after the erase.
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
  // fetch_sub returns the earlier value, hence the - 1: removing one of three logs 2.
  std::int32_t remaining = connCount.fetch_sub(1) - 1;
  logger.Info("SSE connection removed", {{"conn_id", id}, {"remaining_connections", remaining}});
}

void SSETransportServer::cleanupStaleConnections() {
  // With a 30 second interval the limit is 90 seconds; a heartbeat exactly that old survives.
  const auto limit = std::chrono::seconds(3 * config.HeartbeatInterval);
  const auto now = clock();
  std::vector<std::string> stale;
  {
    std::lock_guard lock(connMu);
    for (const auto& [id, c] : connections) {
      if (now - c->GetLastPing() > limit) stale.push_back(id);
    }
  }
  // Removal waits until connMu is free because removeConnection locks it again and erases from the
  // map being walked above.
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

// Paths are compared whole, so with "/sse" configured "/sse/" matches neither route. False tells
// the base that nothing here took the request.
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
  // A wrong method is turned away before admit, so it never reaches the rate limit check.
  if (r.method != "POST") {
    writePlainError(w, 405, "Method not allowed");
    return;
  }
  if (!admit(w, r)) return;
  if (!checkProtocolVersion(w, r, logger)) return;
  std::optional<std::string> streamID = queryValue(r.target, "sessionId");
  if (!streamID) return messages.handleMCPMessage(w, r);
  std::shared_ptr<SSEConnection> conn = findConnection(*streamID);
  if (!conn) {
    writePlainError(w, 404, "Session not found");
    return;
  }
  // The stream is held only weakly: a reply that comes after it ended is dropped with it.
  std::weak_ptr<SSEConnection> target = conn;
  messages.handleMCPMessage(w, r,
                            {.send =
                                 [target, logger = logger, id = conn->id](std::string json) {
                                   // The lock keeps the connection alive during the send. The id
                                   // is captured by value because the warning may be logged after
                                   // the connection is gone.
                                   auto c = target.lock();
                                   if (!c || !c->SendMessage(std::move(json))) {
                                     logger.Warn("reply dropped: SSE stream closed or full", {{"conn_id", id}});
                                   }
                                 },
                             .client = conn->client});
}

void SSETransportServer::handleStreamRoute(HttpResponse& w, const HttpRequest& r) {
  if (!openBrowserRoute(w, r)) return;
  if (r.method != "GET") {
    writePlainError(w, 405, "Method not allowed");
    return;
  }
  // Admission comes before handleSSEStream, so a refused client takes neither an id nor a slot.
  if (!admit(w, r, "rate limit exceeded for SSE connection")) return;
  handleSSEStream(w, r);
}

void SSETransportServer::handleSSEStream(HttpResponse& w, const HttpRequest& r) {
  w.headers.Set("Content-Type", "text/event-stream");
  w.headers.Set("Cache-Control", "no-cache");
  w.headers.Set("Connection", "keep-alive");
  // The connection owns the client set below, so a strong reference in the client's callback would
  // form a cycle and neither would be freed.
  auto conn = std::make_shared<SSEConnection>(getNextConnID(), clock());
  // Weak: a call still running may hold the client after the stream is gone.
  conn->client = std::make_shared<mcp::Client>([weak = std::weak_ptr<SSEConnection>(conn)](std::string message) {
    std::shared_ptr<SSEConnection> c = weak.lock();
    return c && c->Send(types::SSEMessage{.Event = "message", .Data = std::move(message)});
  });
  // Registration precedes w.stream, so a client over the limit gets a plain 503 and no stream is
  // started.
  if (Status st = addConnection(conn); !st.ok()) {
    logger.Error("failed to add connection", {{"error", st.error()}});
    writePlainError(w, 503, st.error().message());
    return;
  }
  logger.Info("new SSE connection established", {{"conn_id", conn->id}, {"remote_addr", r.remoteAddr}});
  w.stream = std::make_shared<SSEStream>(*this, std::move(conn));
}

}  // namespace harborvault::http
