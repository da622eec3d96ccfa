// The HTTP transport: MCP over one endpoint ("/mcp" by default) where POST carries a JSON-RPC
// message and gets its reply (as JSON, or as a resumable event stream), GET opens the session's
// event stream or resumes a broken one, DELETE ends a session and OPTIONS answers CORS preflights;
// plus "/health". Sessions, the GET stream, CORS and rate limiting follow
// the HTTPConfig record. The listener, start and stop and the shared route opening are the base's.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include "http/session_store.hpp"
#include "http/transport_server.hpp"
#include "types/config.hpp"

namespace harborvault::http {

class HTTPTransportServer;

// Validates and completes config (types::CompleteHTTPConfig); no record means the defaults, with
// the loopback origins as the allowed origins. The server gets its own empty tool registry. A null
// clock is the steady clock (tests drive session expiry by hand).
Result<std::shared_ptr<HTTPTransportServer>> NewHTTPTransportServer(std::optional<types::HTTPConfig> config,
                                                                    Logger logger, SteadyClock clock = nullptr);

class HTTPTransportServer : public TransportServer {
 public:
  ~HTTPTransportServer() override;

  const types::HTTPConfig& Config() const { return config; }
  SessionStore& sessionStore() { return sessions; }

 private:
  friend Result<std::shared_ptr<HTTPTransportServer>> NewHTTPTransportServer(std::optional<types::HTTPConfig>, Logger,
                                                                             SteadyClock);
  HTTPTransportServer(types::HTTPConfig config, Logger logger, SteadyClock clock);

  bool routeRequest(HttpResponse& w, HttpRequest& r) override;
  bool browserPath(std::string_view path) const override { return path == config.Path; }
  // Session expiry every half session timeout, when sessions are on.
  std::unique_ptr<PeriodicTask> beginServing(std::stop_token stop) override;
  // Drops every session.
  void beginShutdown() override;

  void handleMCPRequest(HttpResponse& w, HttpRequest& r);
  void handleSSEStream(HttpResponse& w, const HttpRequest& r);
  void handleSessionDelete(HttpResponse& w, const HttpRequest& r);

  types::HTTPConfig config;
  SessionStore sessions;
  // The streams of the clients when sessions are off: they all share one log.
  std::shared_ptr<EventLog> sharedEvents = std::make_shared<EventLog>();
};

}  // namespace harborvault::http
