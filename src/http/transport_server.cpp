#include "http/transport_server.hpp"

#include "http/auth.hpp"
#include "types/config.hpp"

namespace harborvault::http {

TransportServer::TransportServer(Settings s, Logger lg)
    : logger(std::move(lg)), messages(logger), settings(std::move(s)), checkHost(isLoopbackListenHost(settings.host)) {
  if (settings.enableRateLimit) {
    rateLimiter = NewLoggedRateLimiter(settings.rateLimitRequests, settings.rateLimitWindow, logger);
  }
  SetCallLimits(types::kDefaultMaxConcurrentCalls, types::kDefaultCallQueue);
}

TransportServer::~TransportServer() { stopServing(); }

void TransportServer::SetCallLimits(std::size_t running, std::size_t waiting) {
  if (calls) calls->Stop();
  calls = util::NewWorkerPool(running, std::chrono::seconds(30), waiting);
  messages.UseCallPool(calls);
}

void TransportServer::stopServing() {
  periodic.reset();
  if (server) server->Stop();
  // Calls still waiting are dropped (their connections are gone); running ones end by themselves.
  if (calls) calls->Stop();
}

Result<std::uint16_t> TransportServer::Listen() { return Listen(settings.port); }

Result<std::uint16_t> TransportServer::Listen(std::uint16_t port) {
  if (server) return server->Port();
  ListenerOptions opts = settings.listener;
  opts.host = settings.host;
  opts.port = port;
  opts.headerCheck = [weak = weak_from_this()](const HttpRequest& head) -> std::optional<HttpResponse> {
    if (auto self = weak.lock()) return self->screen(head);
    return std::nullopt;
  };
  auto handler = [weak = weak_from_this()](HttpRequest& r) {
    if (auto self = weak.lock()) return self->route(r);
    HttpResponse w;
    writePlainError(w, 503, "Service Unavailable");
    return w;
  };
  Result<std::shared_ptr<HttpListener>> listener = HttpListener::Listen(std::move(opts), handler, logger);
  if (!listener.ok()) return listener.error();
  server = std::move(listener.value());
  address = settings.host + ":" + std::to_string(server->Port());
  return server->Port();
}

Status TransportServer::Start(std::stop_token stop) {
  if (!server) {
    if (Result<std::uint16_t> port = Listen(); !port.ok()) return port.error();
  }
  periodic = beginServing(stop);
  return ServeUntilEnd(
      *server, latch, stop, [this] { periodic.reset(); },
      [this] {
        if (stopGrace) return shutdown(*stopGrace, true);
        return Shutdown(std::chrono::seconds::max());
      });
}

Status TransportServer::Shutdown(std::chrono::seconds timeout) { return shutdown(timeout, false); }

Status TransportServer::shutdown(std::chrono::seconds timeout, bool endStreams) {
  if (!server) return {};
  beginShutdown();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Anything beyond a day is "never": the sum would overflow the clock.
  if (timeout < std::chrono::hours(24)) deadline = std::chrono::steady_clock::now() + timeout;
  Status st = server->Shutdown(deadline, endStreams);
  if (!st.ok()) {
    logger.Error("error during server shutdown", {{"error", st.error()}});
  } else {
    logger.Info(std::string(settings.name) + " transport server shutdown complete");
  }
  latch.ShutdownCompleted();
  return st;
}

std::size_t TransportServer::openConnections() const { return server ? server->openConnections() : 0; }

Status TransportServer::UseAuthToken(std::string token) {
  if (token.empty()) return Error("auth token is empty");
  authToken = std::move(token);
  return {};
}

std::optional<HttpResponse> TransportServer::screen(const HttpRequest& r) const {
  HttpResponse w;
  // Every HTTP/1.1 client sends one; the Host check below and any proxy in front rely on it.
  if (r.headers.Get("Host").empty()) {
    writePlainError(w, 400, "Missing Host header");
    return w;
  }
  if (r.path == "/health") return std::nullopt;
  // A page of another site that rebinds its name to this machine still names its own host.
  if (checkHost && !hostAllowed(r.headers.Get("Host"))) {
    logger.Warn("host not allowed", {{"host", r.headers.Get("Host")}, {"remote_addr", r.remoteAddr}});
    writePlainError(w, 403, "Host not allowed");
    return w;
  }
  if (!authorized(w, r)) return w;
  if (browserPath(r.path) && !refuseForeignOrigin(w, r, settings.allowedOrigins, logger)) return w;
  return std::nullopt;
}

HttpResponse TransportServer::route(HttpRequest& r) {
  // The connection has screened the header already; screening again costs a few comparisons and
  // keeps route whole for a request handed to it directly.
  if (std::optional<HttpResponse> refused = screen(r)) return std::move(*refused);
  HttpResponse w;
  if (r.path == "/health") {
    w.headers.Set("Content-Type", "text/plain; charset=utf-8");
    w.body = "OK";
    return w;
  }
  if (!routeRequest(w, r)) writePlainError(w, 404, "404 page not found");
  return w;
}

bool TransportServer::authorized(HttpResponse& w, const HttpRequest& r) const {
  // A preflight carries no credentials by design: the browser asks first whether it may send them.
  if (authToken.empty() || r.method == "OPTIONS") return true;
  if (BearerTokenMatches(r.headers.Get("Authorization"), authToken)) return true;
  logger.Warn("unauthorized request", {{"remote_addr", r.remoteAddr}});
  // A page allowed to call the server must be able to read the refusal.
  if (settings.enableCORS) setCORSHeaders(w, r, settings.allowedOrigins, settings.cors);
  writePlainError(w, 401, "Unauthorized");
  w.headers.Set("WWW-Authenticate", "Bearer");
  return false;
}

bool TransportServer::openBrowserRoute(HttpResponse& w, const HttpRequest& r) const {
  return http::openBrowserRoute(w, r, settings.enableCORS, settings.allowedOrigins, settings.cors);
}

bool TransportServer::admit(HttpResponse& w, const HttpRequest& r, std::string_view event) const {
  return admitRequest(rateLimiter.get(), w, r, logger, event, settings.trustProxyHeaders);
}

}  // namespace harborvault::http
