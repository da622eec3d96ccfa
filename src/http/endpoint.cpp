/*
 * Serves MCP on one configured path, on top of the base server's listener and lifecycle. The
 * factory completes the configuration, the constructor translates it into the base's settings, and
 * the overrides supply the routing, the session expiry task and the cleanup at shutdown. A request
 * passes the shared opening, admission, the stateless branch and the version check before its
 * method selects a handler. POST goes to the message handler, GET attaches a resumable stream to
 * the response, and DELETE ends a session. Events live in each session's log, or in one shared log
 * when sessions are off.
 */
#include "http/endpoint.hpp"

#include <algorithm>

#include "http/resumable_stream.hpp"

namespace harborvault::http {

Result<std::shared_ptr<HTTPTransportServer>> NewHTTPTransportServer(std::optional<types::HTTPConfig> config,
                                                                    Logger logger, SteadyClock clock) {
  // An invalid configuration returns here, so a server is constructed only from a completed one.
  Result<types::HTTPConfig> c = CompletedConfig(std::move(config), types::DefaultHTTPConfig, types::CompleteHTTPConfig);
  if (!c.ok()) return c.error();
  // The constructor is private and open to this friend only, which rules out std::make_shared.
  return std::shared_ptr<HTTPTransportServer>(
      new HTTPTransportServer(std::move(c.value()), std::move(logger), std::move(clock)));
}

// Initialization order matters: the base copies what it needs out of cfg before config takes it
// over, and sessions reads config.SessionTimeout, so config must stay declared ahead of sessions.
// The parameter is called lg so that logger here means the base's member, already set by then.
HTTPTransportServer::HTTPTransportServer(types::HTTPConfig cfg, Logger lg, SteadyClock clock)
    : TransportServer(
          Settings{
              .name = "HTTP",
              .host = cfg.Host,
              .port = static_cast<std::uint16_t>(cfg.Port),
              // The read timeout counts from the start of the request, so it bounds the header too.
              .listener = {.readTimeout = std::chrono::seconds(cfg.ReadTimeout),
                           .idleTimeout = std::chrono::seconds(cfg.IdleTimeout),
                           .writeTimeout = std::chrono::seconds(cfg.WriteTimeout),
                           .headerLimit = static_cast<std::size_t>(cfg.MaxHeaderBytes)},
              .enableCORS = cfg.EnableCORS,
              .allowedOrigins = cfg.AllowedOrigins.value_or(std::vector<std::string>{}),
              .cors = CorsProfile::HTTP,
              .enableRateLimit = cfg.EnableRateLimit,
              .rateLimitRequests = cfg.RateLimitRequests,
              .rateLimitWindow = cfg.RateLimitWindow,
          },
          std::move(lg)),
      config(std::move(cfg)),
      sessions(logger, config.SessionTimeout, std::move(clock)) {}

// Has to happen here and not in the base's destructor: by then sessions and config are gone and
// the overrides no longer apply.
HTTPTransportServer::~HTTPTransportServer() { stopServing(); }

std::unique_ptr<PeriodicTask> HTTPTransportServer::beginServing(std::stop_token) {
  logger.Info("starting HTTP transport server", {{"address", listenAddress()},
                                                 {"path", config.Path},
                                                 {"sse_enabled", config.EnableSSE},
                                                 {"session_management_enabled", config.EnableSessionManagement}});
  // A null task means no periodic work; without sessions or with a timeout of zero or less,
  // nothing expires by timer.
  if (!config.EnableSessionManagement || config.SessionTimeout <= 0) return nullptr;
  // Half the timeout, at least a second: a timer cannot take a period of zero.
  auto period = std::chrono::seconds(std::max<std::int64_t>(config.SessionTimeout / 2, 1));
  // A timeout of 1800 seconds sweeps every 900; a timeout of 1 halves to 0 and is raised to 1. The
  // task captures a plain this, so it must not outlive the server.
  return std::make_unique<PeriodicTask>(period, [this] { sessions.cleanupExpiredSessions(); });
}

void HTTPTransportServer::beginShutdown() {
  logger.Info("shutting down HTTP transport server");
  if (std::size_t n = sessions.clear(); n > 0) logger.Info("cleaning up sessions", {{"count", n}});
}

// The result says whether the path was this transport's, not whether the request succeeded:
// refusals return true as well, with w holding the answer.
bool HTTPTransportServer::routeRequest(HttpResponse& w, HttpRequest& r) {
  if (r.path != config.Path) return false;
  if (!openBrowserRoute(w, r)) return true;
  // Comes after the opening, so a preflight has been answered before admit is asked.
  if (!admit(w, r)) return true;
  if (messages.TakesModern(r)) {  // stateless: no session, no stream
    messages.handleModernRequest(w, r);
    return true;
  }
  // Reached only by requests the stateless branch did not take; on false, w already holds the
  // refusal.
  if (!checkProtocolVersion(w, r, logger)) return true;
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
  return true;
}

void HTTPTransportServer::handleMCPRequest(HttpResponse& w, HttpRequest& r) {
  McpMessageHandler::HttpSide side;
  side.enableSSE = config.EnableSSE;
  // A null store tells the message handler that sessions are off. sharedEvents is the log
  // handleSSEStream falls back on in that case, so POST and GET work on the same events.
  side.sessions = config.EnableSessionManagement ? &sessions : nullptr;
  side.events = sharedEvents;
  side.heartbeat = std::chrono::seconds(config.SSEHeartbeatInterval);
  messages.handleMCPRequest(w, r, side);
}

void HTTPTransportServer::handleSSEStream(HttpResponse& w, const HttpRequest& r) {
  std::string_view accept = r.headers.Get("Accept");
  if (accept != "text/event-stream" && accept != "*/*") {
    writePlainError(w, 400, "Accept header must include text/event-stream");
    return;
  }
  std::shared_ptr<EventLog> log = sharedEvents;
  if (config.EnableSessionManagement) {
    std::string id(r.headers.Get("Mcp-Session-Id"));
    if (id.empty()) {
      writePlainError(w, 400, "Missing Mcp-Session-Id header");
      return;
    }
    // A missing ID is a malformed request (400), whereas an unknown or expired one gets 404, which
    // tells an MCP client to start a new session.
    Result<std::shared_ptr<HTTPSession>> found = sessions.getSession(id);
    if (!found.ok()) {
      writePlainError(w, 404, "Session not found");
      return;
    }
    log = found.value()->Events();
  }
  auto stream = std::make_shared<ResumableStream>(ResumableStream::Settings{
      .log = log,
      .interval = std::chrono::seconds(config.SSEHeartbeatInterval),
      .logger = logger,
      .remoteAddr = r.remoteAddr,
      .sessionStream = true,
  });
  // A Last-Event-ID the log knows picks that stream up after the event it names (a request's
  // stream ends with its reply); any other opens the session's own stream, from now on.
  std::optional<EventPosition> from = ParseEventID(r.headers.Get("Last-Event-ID"));
  // The test of from comes first because a missing or unreadable ID leaves nothing to dereference.
  // A Carry that returns false must leave the stream usable, since the same object is then
  // positioned at the session's mark.
  if (!from || !stream->Carry(*from, *from)) {
    EventPosition now = log->SessionMark();
    stream->Carry(now, now);
  }
  // Set only after the last refusal, so that an error answer never claims to be an event stream.
  w.headers.Set("Content-Type", "text/event-stream");
  w.headers.Set("Cache-Control", "no-cache");
  w.headers.Set("Connection", "keep-alive");
  logger.Info("new SSE stream connection", {{"remote_addr", r.remoteAddr}});
  // The connection checks this field: a response with a stream is started as one instead of being
  // written out as a body.
  w.stream = std::move(stream);
}

void HTTPTransportServer::handleSessionDelete(HttpResponse& w, const HttpRequest& r) {
  std::string id(r.headers.Get("Mcp-Session-Id"));
  if (id.empty()) {
    writePlainError(w, 400, "Missing Mcp-Session-Id header");
    return;
  }
  // No outcome is looked at, so deleting an unknown or already ended session also answers 200 and
  // a client may repeat the call.
  sessions.deleteSession(id);
  w.status = 200;
}

}  // namespace harborvault::http
