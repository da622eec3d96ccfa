// The HTTP transport's sessions: an Mcp-Session-Id issued at initialize, refreshed by every message
// that names it, ended by DELETE, by idleness or by the server's stop. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "http/event_log.hpp"
#include "http/rate_limiter.hpp"
#include "mcp/client.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"

namespace harborvault::http {

class HTTPSession {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  HTTPSession(std::string id, TimePoint now)
      : ID(std::move(id)), CreatedAt(now), events(std::make_shared<EventLog>()), lastUsed(now) {}

  TimePoint GetLastUsed() const;
  void UpdateLastUsed(TimePoint now);

  // Sends one whole JSON-RPC message that answers no request on the session's GET stream, as an
  // event kept for replay: a client without an open GET stream gets it when it opens one with the
  // Last-Event-ID it has seen.
  void Publish(std::string message);
  // The session's streams and their kept events.
  const std::shared_ptr<EventLog>& Events() const { return events; }

  const std::string ID;  // 32 lowercase hexadecimal characters
  const TimePoint CreatedAt;
  // What the MCP core keeps for this session's client across its requests (its calls, so that a
  // cancel finds them, and its log level); its messages go out through Publish. Set by
  // createSession.
  std::shared_ptr<mcp::Client> client;

 private:
  const std::shared_ptr<EventLog> events;
  TimePoint lastUsed;  // guarded by mu
  mutable std::shared_mutex mu;
};

// 16 bytes from the system's secure random source as 32 lowercase hexadecimal digits.
Result<std::string> generateSessionID();

class SessionStore {
 public:
  // sessionTimeout in seconds; zero or less never expires a session. A null clock is the steady clock.
  SessionStore(Logger logger, std::int64_t sessionTimeout, SteadyClock clock = nullptr);

  Result<std::shared_ptr<HTTPSession>> createSession();
  // "session ID is empty" or "session not found: %s"; a found session's last-used time is refreshed.
  Result<std::shared_ptr<HTTPSession>> getSession(const std::string& id);
  // Logs "deleted session" also for an id that was never issued. The session's kept events go with it.
  void deleteSession(const std::string& id);
  // Removes every session idle for longer than the timeout (exactly the timeout survives).
  void cleanupExpiredSessions();
  // Drops every session (and its kept events) without logging each; returns how many there were.
  std::size_t clear();
  std::size_t count() const;

 private:
  Logger logger;
  std::int64_t sessionTimeout;
  SteadyClock clock;
  mutable std::shared_mutex mu;  // guards sessions; never held while logging
  std::unordered_map<std::string, std::shared_ptr<HTTPSession>> sessions;
};

}  // namespace harborvault::http
