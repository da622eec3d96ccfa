/*
 * Runs an HTTP server whose requests all pass through one routing function. The factory completes
 * and checks the configuration before constructing the server, so later code relies on its ranges
 * without testing them again. Listen binds a listener whose handler calls back into route, and
 * Start serves on it, binding first if that has not happened. A request for the configured path
 * passes the browser, rate and protocol-version gates before its method picks the message handler,
 * the heartbeat stream or session deletion. The session store is shared by message handling,
 * deletion, the periodic expiry task and Shutdown.
 */
#include "http/http_server.hpp"

#include <algorithm>

#include "http/cors.hpp"
#include "http/http_common.hpp"
#include "http/periodic_task.hpp"
#include "util/strings.hpp"

namespace harborvault::http {
namespace {

// For example, "port", 0 and "must be 1-65535" give "invalid port: 0 (must be 1-65535)".
std::string invalid(std::string_view what, std::int64_t value, std::string_view rule) {
  return "invalid " + std::string(what) + ": " + std::to_string(value) + " (" + std::string(rule) + ")";
}

// Fills in defaults in place and stops at the first bad value, leaving earlier fields already
// changed. Zero asks for the default and a negative number is an error, so each sign test comes
// before its zero test.
Status completeConfig(types::HTTPConfig& c) {
  if (c.Port < 1 || c.Port > 65535) return Error(invalid("port", c.Port, "must be 1-65535"));
  if (c.ReadTimeout < 0) return Error(invalid("read timeout", c.ReadTimeout, "must be >= 0"));
  if (c.ReadTimeout == 0) c.ReadTimeout = 30;
  if (c.WriteTimeout < 0) return Error(invalid("write timeout", c.WriteTimeout, "must be >= 0"));
  if (c.WriteTimeout == 0) c.WriteTimeout = 30;
  if (c.MaxHeaderBytes < 0) return Error(invalid("max header bytes", c.MaxHeaderBytes, "must be >= 0"));
  if (c.MaxHeaderBytes == 0) c.MaxHeaderBytes = 1048576;
  if (c.SessionTimeout < 0) return Error(invalid("session timeout", c.SessionTimeout, "must be >= 0"));
  // Zero stays zero when sessions are off. With them on the timeout is positive from here on,
  // which the expiry period in Start builds on.
  if (c.SessionTimeout == 0 && c.EnableSessionManagement) c.SessionTimeout = 1800;
  if (c.SSEHeartbeatInterval < 0) {
    return Error(invalid("SSE heartbeat interval", c.SSEHeartbeatInterval, "must be >= 0"));
  }
  if (c.SSEHeartbeatInterval == 0 && c.EnableSSE) c.SSEHeartbeatInterval = 30;
  if (c.RateLimitRequests < 0) return Error(invalid("rate limit requests", c.RateLimitRequests, "must be >= 0"));
  if (c.RateLimitWindow < 0) return Error(invalid("rate limit window", c.RateLimitWindow, "must be >= 0"));
  // With limiting on, a zero count means 100 requests and not "refuse everything"; with it off,
  // zeros are left alone.
  if (c.EnableRateLimit) {
    if (c.RateLimitRequests == 0) c.RateLimitRequests = 100;
    if (c.RateLimitWindow == 0) c.RateLimitWindow = 60;
  }
  // The endpoint is matched exactly and must not hide the health route.
  if (c.Path.empty() || c.Path.front() != '/' || c.Path == "/health") {
    return Error("invalid path: " + util::Quote(c.Path) + " (must be an absolute path other than /health)");
  }
  return {};
}

// The GET stream of the endpoint: heartbeats only, nothing written before the first one.
class HeartbeatStream : public EventStream {
 public:
  HeartbeatStream(Logger logger, std::chrono::seconds interval, std::string remoteAddr)
      : logger(std::move(logger)), interval(interval), remoteAddr(std::move(remoteAddr)) {}
  void Opened(const std::shared_ptr<StreamControl>&) override {}
  std::string Opening() override { return {}; }
  std::chrono::milliseconds Interval() const override { return interval; }
  // A line starting with a colon is a comment in the event-stream format, so clients ignore it
  // while the connection still sees traffic. The blank line ends the block.
  std::string Tick() override { return ": heartbeat\n\n"; }
  // A null error means the write succeeded.
  void Written(WriteKind kind, const std::string* error) override {
    if (error && kind == WriteKind::Heartbeat) logger.Error("failed to send heartbeat", {{"error", *error}});
  }
  void Closed(StreamEnd why) override {
    if (why == StreamEnd::ClientGone) logger.Info("SSE stream connection closed", {{"remote_addr", remoteAddr}});
  }

 private:
  Logger logger;
  std::chrono::seconds interval;
  std::string remoteAddr;
};

}  // namespace

Result<std::shared_ptr<HTTPTransportServer>> NewHTTPTransportServer(std::optional<types::HTTPConfig> config,
                                                                    Logger logger, SteadyClock clock) {
  if (!config) {
    // The default origins are added only here: a caller's record without AllowedOrigins ends up
    // with an empty list in the constructor.
    config = types::DefaultHTTPConfig();
    config->AllowedOrigins = ParseAllowedOrigins(kDefaultAllowedOrigins);
  }
  if (Status st = completeConfig(*config); !st.ok()) return st.error();
  // The constructor is private, so make_shared cannot reach it. Ownership by a shared_ptr is
  // required, because Listen takes a weak reference to the object. The logger is copied since the
  // rate limiter below needs it too.
  std::shared_ptr<HTTPTransportServer> s(new HTTPTransportServer(std::move(*config), logger, std::move(clock)));
  if (s->config.EnableRateLimit) {
    s->rateLimiter = NewLoggedRateLimiter(s->config.RateLimitRequests, s->config.RateLimitWindow, logger);
  }
  return s;
}

// Members are initialized in the order the class declares them. The config and logger parameters
// are moved from first, so the later initializers read the members instead, and tools must be
// declared before messages, which receives it.
HTTPTransportServer::HTTPTransportServer(types::HTTPConfig cfg, Logger lg, SteadyClock clock)
    : config(std::move(cfg)),
      logger(std::move(lg)),
      tools([&] {
        auto registry = NewToolRegistry();
        registry->SetLogger(logger);
        return registry;
      }()),
      sessions(logger, config.SessionTimeout, std::move(clock)),
      messages(tools, logger),
      allowedOrigins(config.AllowedOrigins.value_or(std::vector<std::string>{})),
      checkHost(isLoopbackListenHost(config.Host)) {}

// The expiry task goes first because its callback uses this object and its sessions through a
// plain pointer.
HTTPTransportServer::~HTTPTransportServer() {
  expiryTask.reset();
  if (server) server->Stop();
}

// The cast loses nothing, as completeConfig has limited the port to 1-65535.
Result<std::uint16_t> HTTPTransportServer::Listen() { return Listen(static_cast<std::uint16_t>(config.Port)); }

// Once bound, a further call returns the existing port and ignores its argument. A failed bind
// leaves the server pointer empty, so Listen can be called again.
Result<std::uint16_t> HTTPTransportServer::Listen(std::uint16_t port) {
  if (server) return server->Port();
  ListenerOptions opts;
  opts.host = config.Host;
  opts.port = port;
  opts.readTimeout = std::chrono::seconds(config.ReadTimeout);
  opts.writeTimeout = std::chrono::seconds(config.WriteTimeout);
  opts.headerLimit = static_cast<std::size_t>(config.MaxHeaderBytes);
  // The server owns the listener and the listener keeps this handler, so a strong reference would
  // form a cycle and neither would be destroyed. Locking keeps the server alive while route runs;
  // after it is gone, requests get 503.
  auto handler = [weak = weak_from_this()](HttpRequest& r) {
    if (auto self = weak.lock()) return self->route(r);
    HttpResponse w;
    writePlainError(w, 503, "Service Unavailable");
    return w;
  };
  Result<std::shared_ptr<HttpListener>> listener = HttpListener::Listen(std::move(opts), handler, logger);
  if (!listener.ok()) return listener.error();
  server = std::move(listener.value());
  // The port is read back from the listener because a requested port of 0 is replaced by one the
  // system picks.
  address = config.Host + ":" + std::to_string(server->Port());
  return server->Port();
}

Status HTTPTransportServer::Start(std::stop_token stop) {
  if (!server) {
    if (Result<std::uint16_t> port = Listen(); !port.ok()) return port.error();
  }
  logger.Info("starting HTTP transport server", {{"address", address},
                                                 {"path", config.Path},
                                                 {"sse_enabled", config.EnableSSE},
                                                 {"session_management_enabled", config.EnableSessionManagement}});
  if (config.EnableSessionManagement && config.SessionTimeout > 0) {
    // Half the timeout, at least a second: a timer cannot take a period of zero.
    auto period = std::chrono::seconds(std::max<std::int64_t>(config.SessionTimeout / 2, 1));
    expiryTask = std::make_unique<PeriodicTask>(period, [this] { sessions.cleanupExpiredSessions(); });
  }
  // The maximum duration exceeds the one-day bound in Shutdown, so a requested stop waits without
  // a deadline.
  return ServeUntilEnd(
      *server, latch, stop, [this] { expiryTask.reset(); },
      [this] { return Shutdown(std::chrono::seconds::max()); });
}

// Before Listen there is nothing to stop, so this succeeds without touching the latch.
Status HTTPTransportServer::Shutdown(std::chrono::seconds timeout) {
  if (!server) return {};
  logger.Info("shutting down HTTP transport server");
  if (std::size_t n = sessions.clear(); n > 0) logger.Info("cleaning up sessions", {{"count", n}});
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Anything beyond a day is "never": the sum would overflow the clock.
  if (timeout < std::chrono::hours(24)) deadline = std::chrono::steady_clock::now() + timeout;
  Status st = server->Shutdown(deadline);
  if (!st.ok()) {
    logger.Error("error during server shutdown", {{"error", st.error()}});
  } else {
    logger.Info("HTTP transport server shutdown complete");
  }
  // Signalled after a failed shutdown too, so that a timeout does not leave Start waiting.
  latch.ShutdownCompleted();
  return st;
}

std::size_t HTTPTransportServer::openConnections() const { return server ? server->openConnections() : 0; }

// The health route comes before the host check and the endpoint's gates, so a probe is answered
// whatever its Host header or method.
HttpResponse HTTPTransportServer::route(HttpRequest& r) {
  HttpResponse w;
  if (r.path == "/health") {
    w.headers.Set("Content-Type", "text/plain; charset=utf-8");
    w.body = "OK";
    return w;
  }
  // A page of another site that rebinds its name to this machine still names its own host.
  if (checkHost && !hostAllowed(r.headers.Get("Host"))) {
    logger.Warn("host not allowed", {{"host", r.headers.Get("Host")}, {"remote_addr", r.remoteAddr}});
    writePlainError(w, 403, "Host not allowed");
    return w;
  }
  // The comparison is exact: with "/mcp" configured, "/mcp/" gets 404.
  if (r.path == config.Path) {
    handleEndpoint(w, r);
    return w;
  }
  writePlainError(w, 404, "404 page not found");
  return w;
}

// Each gate that returns false has already put its answer into w, so nothing may be added after
// it. The browser gate runs first so that its CORS headers are also on later refusals. The rate
// limiter pointer is null when limiting is off.
void HTTPTransportServer::handleEndpoint(HttpResponse& w, HttpRequest& r) {
  if (!openBrowserRoute(w, r, config.EnableCORS, allowedOrigins, CorsProfile::HTTP, logger)) return;
  if (!admitRequest(rateLimiter.get(), w, r, logger)) return;
  if (!checkProtocolVersion(w, r, logger)) return;
  if (r.method == "POST") {
    handleMCPRequest(w, r);
  } else if (r.method == "GET") {
    if (config.EnableSSE) {
      handleSSEStream(w, r);
    } else {
      writePlainError(w, 405, "SSE not enabled");
    }
  } else if (r.method == "DELETE") {
    if (config.EnableSessionManagement) {
      handleSessionDelete(w, r);
    } else {
      writePlainError(w, 405, "Session management not enabled");
    }
  } else {
    writePlainError(w, 405, "Method not allowed");
  }
}

void HTTPTransportServer::handleMCPRequest(HttpResponse& w, HttpRequest& r) {
  McpMessageHandler::HttpSide side;
  side.enableSSE = config.EnableSSE;
  // A null store makes the message handler skip sessions altogether: initialize creates none and
  // other messages need no Mcp-Session-Id.
  side.sessions = config.EnableSessionManagement ? &sessions : nullptr;
  messages.handleMCPRequest(w, r, side);
}

void HTTPTransportServer::handleSSEStream(HttpResponse& w, const HttpRequest& r) {
  std::string_view accept = r.headers.Get("Accept");
  if (accept != "text/event-stream" && accept != "*/*") {
    writePlainError(w, 400, "Accept header must include text/event-stream");
    return;
  }
  w.headers.Set("Content-Type", "text/event-stream");
  w.headers.Set("Cache-Control", "no-cache");
  w.headers.Set("Connection", "keep-alive");
  logger.Info("new SSE stream connection", {{"remote_addr", r.remoteAddr}});
  // The interval is at least a second here, since this is reached only with SSE enabled and
  // completeConfig then turns 0 into 30.
  w.stream = std::make_shared<HeartbeatStream>(logger, std::chrono::seconds(config.SSEHeartbeatInterval), r.remoteAddr);
}

void HTTPTransportServer::handleSessionDelete(HttpResponse& w, const HttpRequest& r) {
  std::string id(r.headers.Get("Mcp-Session-Id"));
  if (id.empty()) {
    writePlainError(w, 400, "Missing Mcp-Session-Id header");
    return;
  }
  // The answer is 200 whether or not the id named a live session, so a client may repeat the
  // request.
  sessions.deleteSession(id);
  w.status = 200;
}

}  // namespace harborvault::http
