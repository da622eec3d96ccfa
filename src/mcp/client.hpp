// One client as the MCP core sees it: what the core keeps between that client's messages (the
// agreed version, its running calls, its log level, where messages to the client as a whole go). A
// transport makes one Client per client it can tell apart (a stdio process, an HTTP session, an SSE
// stream; a request on its own where it cannot); only the core reads or changes the state.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/context.hpp"
#include "util/json.hpp"
#include "util/logger.hpp"
#include "util/throttle.hpp"

namespace harborvault::mcp {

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
  std::optional<ClientLogLevel> logLevel;                        // none: no log events (the client never asked)
  util::WindowBudget logBudget{kMaxLogEventsPerSecond, std::chrono::seconds(1)};
  LogTap logTap;  // subscribed at the first logging/setLevel
};

}  // namespace harborvault::mcp
