// What the two route sets (the HTTP endpoint and the SSE transport) share: construction from a
// completed config, the MCP handler over the tools, the listener with its start and
// graceful stop, and the opening every request goes through (screen: a Host header, health, the
// Host check, the bearer token, a foreign Origin; then the route set's routes with their CORS and
// rate-limit guard). A route set adds only its routes and what it keeps per client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "http/cors.hpp"
#include "http/engine/http_message.hpp"
#include "http/engine/listener.hpp"
#include "http/engine/periodic_task.hpp"
#include "http/engine/start_latch.hpp"
#include "http/mcp_handler.hpp"
#include "http/rate_limiter.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"
#include "util/worker_pool.hpp"

namespace harborvault::http {

// A factory's config, validated and completed (complete is CompleteHTTPConfig or CompleteSSEConfig);
// no record means the defaults with the loopback origins as the allowed origins.
template <class Config>
Result<Config> CompletedConfig(std::optional<Config> config, Config (*defaults)(), Status (*complete)(Config&)) {
  if (!config) {
    config = defaults();
    config->AllowedOrigins = ParseAllowedOrigins(kDefaultAllowedOrigins);
  }
  if (Status st = complete(*config); !st.ok()) return st.error();
  return std::move(*config);
}

class TransportServer : public std::enable_shared_from_this<TransportServer> {
 public:
  virtual ~TransportServer();
  TransportServer(const TransportServer&) = delete;
  TransportServer& operator=(const TransportServer&) = delete;

  // Where start-up binds the tools, after construction and before Start; none until then.
  Status UseTools(std::vector<tools::Tool> rows,
                  std::size_t maxReplyBytes = static_cast<std::size_t>(types::kDefaultMaxReplyBytes)) {
    return messages.UseTools(std::move(rows), maxReplyBytes);
  }
  std::vector<std::string> ToolNames() const { return messages.ToolNames(); }
  // The version the 2026-07-28 revision's serverInfo names; before UseTools.
  void UseServerVersion(std::string version) { messages.UseServerVersion(std::move(version)); }

  // From now on every request but "/health" and CORS preflights must carry
  // "Authorization: Bearer <token>" (401 with "WWW-Authenticate: Bearer" otherwise). Called at
  // start-up before Start; an empty token is refused. Without a call nothing is checked.
  Status UseAuthToken(std::string token);
  // How long a client may take to send a request's header, counted from when the connection
  // starts waiting for it. Called before Listen; the route set's choice stands until then.
  void SetHeaderTimeout(std::chrono::milliseconds timeout) { settings.listener.headerTimeout = timeout; }

  // The serving bounds start-up may change; each setter is called before Listen.
  // The largest request body read (413 beyond it, before the body is read).
  void SetMaxBodyBytes(std::uint64_t limit) { settings.listener.bodyLimit = limit; }
  // Tool calls running at once, and calls waiting for one of them; a call past both is refused
  // with a tool error at once. Defaults: types::kDefaultMaxConcurrentCalls and kDefaultCallQueue.
  void SetCallLimits(std::size_t running, std::size_t waiting);
  // Whether X-Forwarded-For and X-Real-IP name the client the rate limit counts; otherwise the
  // peer's address does, so that a client cannot pick its own identity. Default: not trusted.
  void SetTrustProxyHeaders(bool trust) { settings.trustProxyHeaders = trust; }
  // How Start's stop goes. Without a grace (the default) it waits for every connection, open event
  // streams included, as long as it takes. With one, event streams end at once (they carry no
  // pending reply) and requests in flight get up to grace to be answered.
  void SetStopGrace(std::chrono::seconds grace) { stopGrace = grace; }

  // Binds the configured address now rather than in Start, and tells the port; port 0 asks the
  // system for a free one (tests). Start binds by itself when this was not called.
  Result<std::uint16_t> Listen();
  Result<std::uint16_t> Listen(std::uint16_t port);

  // Serves until the listener fails (its error, unchanged) or stop is requested, which begins a
  // graceful Shutdown without a deadline whose result Start returns. Also returns, with no error,
  // once a Shutdown called from elsewhere has completed.
  Status Start(std::stop_token stop);
  // The route set lets go of its clients (sessions, streams), then the listener stops accepting,
  // closes idle connections and waits for the active ones until timeout; a timeout gives
  // "context deadline exceeded".
  Status Shutdown(std::chrono::seconds timeout);

  // The answer to one request: the routes, refusals and handlers, without any socket. POSTs run on
  // worker threads, everything else on the I/O threads. A tool call's answer comes later
  // (HttpResponse::later), from the call pool.
  HttpResponse route(HttpRequest& r);
  // Every refusal made from the header alone (no Host, a foreign Host, a missing token, a foreign
  // Origin on the route set's paths), in that order; none when the request may go on. The
  // connection calls it before a body is read, and route before anything else.
  std::optional<HttpResponse> screen(const HttpRequest& head) const;

  std::size_t openConnections() const;
  // Tool calls waiting for a free worker of the call pool.
  std::size_t callsWaiting() const { return calls ? calls->Queued() : 0; }

 protected:
  // What a route set tells the base about itself, taken from its completed config.
  struct Settings {
    std::string_view name;  // "HTTP" or "SSE", as the log events name the server
    std::string host;
    std::uint16_t port = 0;
    ListenerOptions listener;  // timeouts and limits; host and port are filled in by Listen
    bool enableCORS = false;
    std::vector<std::string> allowedOrigins;
    CorsProfile cors = CorsProfile::HTTP;
    bool enableRateLimit = false;
    std::int64_t rateLimitRequests = 0;
    std::int64_t rateLimitWindow = 0;  // seconds
    bool trustProxyHeaders = false;
  };
  TransportServer(Settings settings, Logger logger);

  // The route set's routes, after health and the Host check; false for a path it does not serve.
  virtual bool routeRequest(HttpResponse& w, HttpRequest& r) = 0;
  // The paths routeRequest serves with the browser-route opening (CORS, Origin).
  virtual bool browserPath(std::string_view path) const = 0;
  // Start, once bound: the "starting" event and the route set's periodic work, which Start stops
  // before the shutdown and the destructor stops in any case.
  virtual std::unique_ptr<PeriodicTask> beginServing(std::stop_token stop) = 0;
  // Shutdown's first step: the "shutting down" event and letting go of the route set's clients.
  virtual void beginShutdown() = 0;

  // The CORS headers and the preflight answer (screen has refused a foreign Origin already). False
  // when w is the answer.
  bool openBrowserRoute(HttpResponse& w, const HttpRequest& r) const;
  // The rate limit, when it is on; event names the refusal's Warn event. False when w is the answer.
  bool admit(HttpResponse& w, const HttpRequest& r, std::string_view event = "rate limit exceeded") const;

  // The first thing every route set's destructor does: its streams and periodic work call into it,
  // so the I/O threads and the work end before its members go.
  void stopServing();

  Logger logger;
  McpMessageHandler messages;

  // host:port as listened on, once Listen has bound.
  const std::string& listenAddress() const { return address; }

 private:
  Settings settings;
  Status shutdown(std::chrono::seconds timeout, bool endStreams);
  // False when w is already the answer: a 401 for a request without the token, when one is set.
  bool authorized(HttpResponse& w, const HttpRequest& r) const;

  bool checkHost = false;                    // listening on loopback: refuse requests that name another host
  std::string authToken;                     // empty: no authentication; never logged
  std::shared_ptr<RateLimiter> rateLimiter;  // none when rate limiting is off
  std::shared_ptr<util::WorkerPool> calls;   // where tool calls run, bounded
  std::optional<std::chrono::seconds> stopGrace;
  std::shared_ptr<HttpListener> server;  // none until Listen
  std::string address;                   // host:port as listened on
  StartLatch latch;
  std::unique_ptr<PeriodicTask> periodic;
};

}  // namespace harborvault::http
