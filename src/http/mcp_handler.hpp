// The MCP endpoint of both network transports over the one MCP core: decoding the POSTed body,
// Accept negotiation, sessions, 202 for notifications, and the JSON or event-stream reply. The two
// transports differ only where HttpSide says so; what a message means is the core's business.
// Free of sockets; runs on the thread that calls it (a worker, for a POST).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/engine/http_message.hpp"
#include "http/event_log.hpp"
#include "http/session_store.hpp"
#include "mcp/core.hpp"
#include "tools/tool.hpp"
#include "types/config.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"
#include "util/recovery.hpp"
#include "util/worker_pool.hpp"

namespace harborvault::http {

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

class McpMessageHandler {
 public:
  // Serves no tools until UseTools.
  explicit McpMessageHandler(Logger logger);

  // The tools the network side serves, in the order it lists them, and the largest reply it sends
  // (encoded bytes). Called before serving starts; refuses a set the core cannot serve (a repeated
  // name) and keeps the previous one then.
  Status UseTools(std::vector<tools::Tool> tools,
                  std::size_t maxReplyBytes = static_cast<std::size_t>(types::kDefaultMaxReplyBytes));
  std::vector<std::string> ToolNames() const { return core->ToolNames(); }
  // The version the 2026-07-28 revision's answers name in their serverInfo (the build's); called
  // before UseTools, which builds the core that serves that revision.
  void UseServerVersion(std::string version) { serverVersion = std::move(version); }
  // Where tool calls run from now on: the calling thread goes on at once and the call's answer
  // comes later (HttpResponse::later). Without a pool a call runs on the calling thread.
  void UseCallPool(std::shared_ptr<util::WorkerPool> pool) { calls = std::move(pool); }

  // What differs on the HTTP transport's endpoint.
  struct HttpSide {
    bool enableSSE = false;
    SessionStore* sessions = nullptr;  // null: session management off
    // Where event-stream replies are kept without sessions; none: kept only while sent.
    std::shared_ptr<EventLog> events;
    std::chrono::seconds heartbeat{30};  // of a reply stream
  };

  // The HTTP transport's POST: Accept negotiation, sessions, 202 for notifications, JSON or one
  // server-sent event. r's body is consumed.
  void handleMCPRequest(HttpResponse& w, HttpRequest& r, const HttpSide& side) const;
  // The SSE transport's message route: always a JSON reply in the POST's own response.
  void handleMCPMessage(HttpResponse& w, HttpRequest& r) const;
  // Where the replies go when a POST names an open SSE stream: the POST gets 202 with an empty
  // body at once, and the reply (if the message has one; a notification's never) is handed to
  // send as one whole JSON-RPC message when it is ready, a tool call's from its worker.
  struct ReplyStream {
    std::function<void(std::string)> send;
    // The stream's client, whose calls a cancel on the stream finds and whose log level it keeps.
    std::shared_ptr<mcp::Client> client;
  };
  void handleMCPMessage(HttpResponse& w, HttpRequest& r, ReplyStream stream) const;

  // Whether r belongs to the 2026-07-28 revision (http/modern_route.cpp): no session, and that
  // revision's MCP-Protocol-Version header, or a POST naming a version this server does not speak
  // in its header whose body carries modern _meta (it gets that revision's own refusal). Never when
  // the tools cannot be served in that revision (no output schemas).
  bool TakesModern(const HttpRequest& r) const;
  // A request of that revision: stateless, its headers checked against its body, every answer a
  // JSON-RPC body (http/modern_route.cpp). r's body is consumed.
  void handleModernRequest(HttpResponse& w, HttpRequest& r) const;

 public:
  // One request's reply and its sink (one_reply.hpp).
  struct Reply;
  class OneReply;

 private:
  Status handleMCPRequestInternal(HttpResponse& w, HttpRequest& r, const HttpSide& side, bool wantSSE) const;
  void handleMCPMessageInternal(HttpResponse& w, HttpRequest& r, const ReplyStream* stream) const;
  // The SSE transport's message naming an open stream: 202 now, the reply on the stream.
  void answerOnStream(HttpResponse& w, Result<mcp::jsonrpc::Message>& read, const ReplyStream& stream) const;
  // Every message's way into a core, so that a message is started one way whatever then carries
  // its answer. Hands read's message (or its parse error) to by, with replies to sink. A tool call
  // goes to the call pool, when there is one: its reply is returned when it is here already (the
  // pool refused it at once) and otherwise comes through sink later. Anything else is answered on
  // this thread, and its reply (empty when by had nothing to say) is returned. client: the
  // session's or stream's, or null for a client of this request alone.
  std::optional<Reply> startAnswer(const mcp::Core& by, Result<mcp::jsonrpc::Message>& read,
                                   const std::shared_ptr<OneReply>& sink,
                                   std::shared_ptr<mcp::Client> client = nullptr) const;
  // startAnswer, with the reply made into w by finish: now, or once a pooled call has answered.
  void respond(const mcp::Core& by, HttpResponse& w, Result<mcp::jsonrpc::Message>& read,
               std::shared_ptr<mcp::Client> client, std::function<void(HttpResponse&, Reply)> finish) const;
  Status handleModernInternal(HttpResponse& w, HttpRequest& r) const;
  // A request that asked for an event stream: the reply (with the request's notifications) as a
  // stream of events of log that stays open while the call runs, or as a body when it is here
  // at once. Errors decided before the call starts stay plain JSON.
  void answerAsStream(HttpResponse& w, Result<mcp::jsonrpc::Message>& read, const HttpSide& side,
                      std::shared_ptr<EventLog> log, const std::string& sessionID, const std::string& remoteAddr,
                      std::shared_ptr<mcp::Client> client) const;
  // Makes w a later answer: finish turns the reply into it once the call has answered (a dropped
  // call, one the server stopped before it ran, gives 503).
  void answerLater(HttpResponse& w, const std::shared_ptr<OneReply>& sink,
                   std::function<void(HttpResponse&, Reply)> finish) const;
  // A JSON-RPC error reply: JSON, 200, never with the session.
  void sendErrorText(HttpResponse& w, std::string text) const;
  // Runs fn under the recovery handler; an escaped failure becomes -32603 "Internal server error".
  template <class Fn>
  void guarded(HttpResponse& w, std::string_view panicEvent, Fn&& fn) const;

  Logger logger;
  RecoveryHandler recovery;
  std::string serverVersion;
  std::shared_ptr<const mcp::Core> core;
  std::shared_ptr<const mcp::Core> modernCore;  // the same tools under the 2026-07-28 revision; null: not served
  std::shared_ptr<util::WorkerPool> calls;      // none: calls run on the calling thread
};

}  // namespace harborvault::http
