// One client as the MCP core sees it. A Client is what the core keeps between that client's
// messages (the agreed version, its running calls, its log level, where messages to the client as
// a whole go); a Connection is one way in: where the replies to the messages handed in with it go
// and where their tool calls run. A transport makes one Client per client it can tell apart (a
// stdio process, an HTTP session, an SSE connection; a request on its own where it cannot) and
// hands a Connection referring to it to every Handle; only the core reads or changes the state.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/context.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/logger.hpp"
#include "util/throttle.hpp"
#include "util/worker_pool.hpp"

namespace harborvault::mcp {

enum class ReplyKind { Result, Error };

// Where a connection's replies go. Send may be called from any thread; each call is one whole
// message.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Sends the message that fill writes, into a writer that may pass it on in pieces. size is the
  // exact number of bytes fill writes (measured before, within the profile's reply cap), so a sink
  // that keeps the message whole can allocate it once. An exception from fill passes through;
  // Broken then tells whether part of the message already went out.
  virtual Status Send(ReplyKind kind, std::size_t size, const std::function<void(json::Writer&)>& fill) = 0;
  // Nothing more can go out (part of a message went out, or the output failed).
  virtual bool Broken() const { return false; }
  // Sends one whole JSON-RPC notification that belongs to the request this sink answers, ahead of
  // its reply; false when it cannot (dropped).
  virtual bool Notify(std::string /*message*/) { return false; }
};

// The log severities a client can ask for, lowest first.
enum class ClientLogLevel { Debug, Info, Notice, Warning, Error, Critical, Alert, Emergency };
// "debug", "info", ... "emergency"; nullopt for any other text.
std::optional<ClientLogLevel> ParseClientLogLevel(std::string_view name);
std::string_view ClientLogLevelName(ClientLogLevel level);
// The severity a client sees for a server log event.
ClientLogLevel ClientLogLevelOf(LogLevel level);

class Client {
 public:
  // Takes one whole JSON-RPC notification for the client as a whole (a log event); false when it
  // could not go out.
  using Channel = std::function<bool(std::string message)>;

  // channel null: the client cannot be reached outside a reply, and such messages are dropped.
  explicit Client(Channel channel = nullptr) : channel(std::move(channel)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The version initialize agreed on; empty before.
  std::string ProtocolVersion() const {
    std::lock_guard lock(mu);
    return protocolVersion;
  }

  // Log events sent to one client in a second; the rest of that second's events are dropped (a
  // burst must not crowd out the client's replies) and counted in DroppedLogEvents.
  static constexpr std::int64_t kMaxLogEventsPerSecond = 100;
  std::uint64_t DroppedLogEvents() const {
    std::lock_guard lock(mu);
    return logBudget.Refused();
  }

 private:
  friend class Core;
  struct Call {
    CallContext ctx;
    bool cancelled = false;  // guarded by the client's mu: the client no longer wants the answer
  };

  // A server log event, passed on when the client's level admits it and the budget allows.
  void forwardLog(LogLevel level, std::string_view logger, std::string_view event);

  const Channel channel;
  mutable std::mutex mu;
  std::string protocolVersion;
  std::unordered_map<std::string, std::shared_ptr<Call>> calls;  // running tool calls, by IDKey
  std::optional<ClientLogLevel> logLevel;  // none: no log events (the client never asked)
  util::WindowBudget logBudget{kMaxLogEventsPerSecond, std::chrono::seconds(1)};
  LogTap logTap;  // subscribed at the first logging/setLevel
};

class Connection {
 public:
  // workers null: tool calls run on the thread that hands the message in. client null: a client
  // of its own, which lives as long as this connection.
  explicit Connection(std::shared_ptr<ReplySink> replies, std::shared_ptr<util::WorkerPool> workers = nullptr,
                      std::shared_ptr<Client> client = nullptr)
      : replies(std::move(replies)),
        workers(std::move(workers)),
        client(client ? std::move(client) : std::make_shared<Client>()) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The version initialize agreed on; empty before.
  std::string ProtocolVersion() const { return client->ProtocolVersion(); }

 private:
  friend class Core;
  const std::shared_ptr<ReplySink> replies;
  const std::shared_ptr<util::WorkerPool> workers;
  const std::shared_ptr<Client> client;
};

}  // namespace harborvault::mcp
