// JSON-RPC processing of one MCP message POSTed to either network transport: decoding, initialize,
// tools/list, tools/call, and the JSON or event-stream reply. The two transports differ only where
// HttpSide says so (Accept negotiation, sessions, 202 for notifications); everything here is free
// of sockets and runs on the thread that calls it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_message.hpp"
#include "http/session_store.hpp"
#include "http/tool_registry.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/logger.hpp"
#include "util/recovery.hpp"

namespace harborvault::http {

// Newest first: initialize answers the client's version when it is one of these, else the first.
inline constexpr std::array<std::string_view, 5> kSupportedProtocolVersions = {"2025-12-26", "2025-11-25", "2025-06-18",
                                                                               "2025-03-26", "2024-11-05"};
inline constexpr std::string_view kServerName = "harborvault";
inline constexpr std::string_view kServerVersion = "1.0.1";
// A tool call's own deadline, independent of the client that asked for it.
inline constexpr std::chrono::seconds kToolCallTimeout{300};

// An absent or empty MCP-Protocol-Version passes; an unsupported one is
// "unsupported protocol version: %s (supported: [...])".
Status validateProtocolVersion(const HttpRequest& r);
// validateProtocolVersion, answering 400 with its message (and an Error event) on refusal. False when
// w is the answer.
bool checkProtocolVersion(HttpResponse& w, const HttpRequest& r, const Logger& logger);

// The reply formats an Accept header asks for on the HTTP transport's POST.
struct AcceptWants {
  bool sse = false;
  bool json = false;
};
AcceptWants negotiateAccept(std::string_view accept, bool enableSSE);

// The initialize result for the given params: the negotiated protocolVersion, the tools capability
// and the server's name and version, as JSON text.
std::string initializeResult(const json::Value& params);

class McpMessageHandler {
 public:
  McpMessageHandler(std::shared_ptr<ToolRegistry> registry, Logger logger);

  // What differs on the HTTP transport's endpoint.
  struct HttpSide {
    bool enableSSE = false;
    SessionStore* sessions = nullptr;  // null: session management off
  };

  // The HTTP transport's POST: Accept negotiation, sessions, 202 for notifications, JSON or one
  // server-sent event. r's body is consumed.
  void handleMCPRequest(HttpResponse& w, HttpRequest& r, const HttpSide& side) const;
  // The SSE transport's message route: always a JSON reply in the POST's own response.
  void handleMCPMessage(HttpResponse& w, HttpRequest& r) const;

  // The tools/list result as JSON text; params may ask for "compact" schemas.
  std::string handleToolsList(const json::Value& params) const;
  // The tools/call result as JSON text, or the error the caller answers with -32603.
  Result<std::string> handleToolsCall(json::Value params) const;

  // Reply writers. A null id is left out of the envelope.
  void sendJSONResponse(HttpResponse& w, const json::Value& id, std::string_view result,
                        const HTTPSession* session) const;
  void sendSSEResponse(HttpResponse& w, const json::Value& id, std::string_view result,
                       const HTTPSession* session) const;
  void sendErrorResponse(HttpResponse& w, const json::Value& id, std::int64_t code, std::string message,
                         json::Value data) const;

  ToolRegistry& registry() const { return *tools; }

 private:
  Status handleMCPRequestInternal(HttpResponse& w, HttpRequest& r, const HttpSide& side, bool wantSSE,
                                  bool wantJSON) const;
  void handleMCPMessageInternal(HttpResponse& w, HttpRequest& r) const;
  // The result text of initialize, ping, tools/list or tools/call; for a failed call or any other
  // method the JSON-RPC error is written to w and nothing is returned.
  std::optional<std::string> dispatch(HttpResponse& w, types::MCPRequest& req) const;
  // Runs fn under the recovery handler; an escaped failure becomes -32603 "Internal server error".
  template <class Fn>
  void guarded(HttpResponse& w, std::string_view panicEvent, Fn&& fn) const;

  std::shared_ptr<ToolRegistry> tools;
  Logger logger;
  RecoveryHandler recovery;
};

}  // namespace harborvault::http
