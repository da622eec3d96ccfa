/*
 * Keeps the HTTP sessions by ID, from creation through lookup to expiry or shutdown. Each session
 * gets a client whose messages are appended to the session stream of its event log. The store's
 * lock covers just the map, while a session's last use has its own lock. Sessions are taken out of
 * the map first and their logs closed after the lock is released, so closing does not hold up
 * other lookups.
 */
#include "http/session_store.hpp"

#include <mutex>
#include <vector>

#include "util/random.hpp"

namespace harborvault::http {

HTTPSession::TimePoint HTTPSession::GetLastUsed() const {
  std::shared_lock lock(mu);
  return lastUsed;
}

void HTTPSession::UpdateLastUsed(TimePoint now) {
  std::unique_lock lock(mu);
  lastUsed = now;
}

void HTTPSession::Publish(std::string message) { events->Append(EventLog::kSessionStream, message); }

Result<std::string> generateSessionID() {
  Result<std::string> id = util::RandomHex(16);
  if (!id.ok()) return Wrap("failed to generate session ID", id.error());
  return id;
}

SessionStore::SessionStore(Logger logger, std::int64_t sessionTimeout, SteadyClock clock)
    : logger(std::move(logger)),
      sessionTimeout(sessionTimeout),
      clock(clock ? std::move(clock) : SteadyClock([] { return std::chrono::steady_clock::now(); })) {}

Result<std::shared_ptr<HTTPSession>> SessionStore::createSession() {
  Result<std::string> id = generateSessionID();
  if (!id.ok()) return id.error();
  auto session = std::make_shared<HTTPSession>(id.value(), clock());
  // Weak: the session's client may outlive it in a call still running, and must not keep it.
  session->client = std::make_shared<mcp::Client>([weak = std::weak_ptr<HTTPSession>(session)](std::string message) {
    std::shared_ptr<HTTPSession> s = weak.lock();
    if (!s) return false;
    s->Publish(std::move(message));
    return true;
  });
  {
    // Entered into the map only now, with its client set, so no other thread can find a half-built
    // session.
    std::unique_lock lock(mu);
    sessions[session->ID] = session;
  }
  logger.Info("created new session", {{"session_id", session->ID}});
  return session;
}

Result<std::shared_ptr<HTTPSession>> SessionStore::getSession(const std::string& id) {
  if (id.empty()) return Error("session ID is empty");
  std::shared_ptr<HTTPSession> session;
  {
    std::shared_lock lock(mu);
    auto it = sessions.find(id);
    if (it != sessions.end()) session = it->second;
  }
  if (!session) return Error("session not found: " + id);
  // Each successful lookup restarts the idle time. The store's lock is already released, and the
  // shared pointer keeps the session alive if it is deleted meanwhile.
  session->UpdateLastUsed(clock());
  return session;
}

void SessionStore::deleteSession(const std::string& id) {
  std::shared_ptr<HTTPSession> gone;
  {
    std::unique_lock lock(mu);
    if (auto it = sessions.find(id); it != sessions.end()) {
      gone = std::move(it->second);
      sessions.erase(it);
    }
  }
  // A stream still open keeps the log itself alive; what it kept goes now.
  if (gone) gone->Events()->Close();
  logger.Info("deleted session", {{"session_id", id}});
}

void SessionStore::cleanupExpiredSessions() {
  // A timeout of zero or less means that sessions never expire.
  if (sessionTimeout <= 0) return;
  const auto now = clock();
  const auto limit = std::chrono::seconds(sessionTimeout);
  std::vector<std::string> expired;
  {
    std::shared_lock lock(mu);
    for (const auto& [id, session] : sessions) {
      // Strictly greater: with a timeout of 300 s, a session idle for exactly 300 s stays.
      if (now - session->GetLastUsed() > limit) expired.push_back(id);
    }
  }
  // Deleted in a second pass because deleteSession takes mu exclusively, which would deadlock
  // under the shared lock above, and erasing would break the iteration.
  for (const std::string& id : expired) deleteSession(id);
  if (!expired.empty()) logger.Info("cleaned up expired sessions", {{"count", expired.size()}});
}

std::size_t SessionStore::clear() {
  std::unordered_map<std::string, std::shared_ptr<HTTPSession>> gone;
  {
    std::unique_lock lock(mu);
    // The swap empties the store in one step; the count returned is of the sessions taken out.
    gone.swap(sessions);
  }
  for (auto& [id, session] : gone) session->Events()->Close();
  return gone.size();
}

std::size_t SessionStore::count() const {
  std::shared_lock lock(mu);
  return sessions.size();
}

}  // namespace harborvault::http
