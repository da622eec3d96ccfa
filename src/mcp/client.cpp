/*
 * Carries one server log event to one client: its level is mapped to a client severity, checked
 * against the client's chosen level and rate budget, then wrapped in a JSON-RPC notification for
 * the channel.
 */
#include "mcp/client.hpp"

#include <array>

namespace harborvault::mcp {

namespace {

// Indexed by enum value, so the order must match ClientLogLevel: "warning" at index 3 is Warning.
constexpr std::array<std::string_view, 8> kLevelNames = {"debug", "info",     "notice", "warning",
                                                         "error", "critical", "alert",  "emergency"};

}  // namespace

std::optional<ClientLogLevel> ParseClientLogLevel(std::string_view name) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (kLevelNames[i] == name) return static_cast<ClientLogLevel>(i);
  }
  return std::nullopt;
}

std::string_view ClientLogLevelName(ClientLogLevel level) { return kLevelNames[static_cast<std::size_t>(level)]; }

ClientLogLevel ClientLogLevelOf(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return ClientLogLevel::Debug;
    case LogLevel::Info:
      return ClientLogLevel::Info;
    case LogLevel::Warn:
      return ClientLogLevel::Warning;
    case LogLevel::Error:
      return ClientLogLevel::Error;
    // Both panic levels rank below Alert, so a client that asked for "alert" gets only Fatal
    // events.
    case LogLevel::DPanic:
    case LogLevel::Panic:
      return ClientLogLevel::Critical;
    case LogLevel::Fatal:
      return ClientLogLevel::Emergency;
  }
  return ClientLogLevel::Info;
}

void Client::forwardLog(LogLevel level, std::string_view logger, std::string_view event) {
  if (!channel) return;
  const ClientLogLevel severity = ClientLogLevelOf(level);
  {
    // Released before the channel runs, so a slow send does not hold up other users of mu.
    std::lock_guard lock(mu);
    // Tested before the budget, so events below the client's level use none of it.
    if (!logLevel || severity < *logLevel) return;
    if (!logBudget.Admit(std::chrono::steady_clock::now())) return;
  }
  // The event is the log line's own object, already bounded and redacted, so it goes in as it is.
  std::string message;
  message.reserve(event.size() + 120);
  json::Writer w(message);
  w.Raw(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":)");
  w.String(ClientLogLevelName(severity));
  w.Raw(R"(,"logger":)");
  w.String(logger.empty() ? std::string_view("harborvault") : logger);
  w.Raw(R"(,"data":)");
  w.Raw(event);
  w.Raw("}}");
  (void)channel(std::move(message));
}

}  // namespace harborvault::mcp
