/*
 * Turns one POSTed JSON-RPC message into an HTTP answer. Both entry points run their work inside
 * guarded, decode the body with decodeRequest and hand the request to dispatch, which yields
 * either the result as JSON text or nothing, in which case the error is already in the response.
 * Result text is built by appending to a string and then wrapped in the envelope, so large replies
 * are not held as a document tree first. The HTTP entry adds Accept negotiation, session lookup
 * and the 202 answer around dispatch; the message entry has none of these. Handlers keep no state
 * between requests except what the session store and the tool registry hold.
 */
#include "http/mcp_messages.hpp"

#include <optional>

#include "http/redact.hpp"
#include "types/mcp.hpp"
#include "tools/schemas.hpp"

namespace harborvault::http {
namespace {

// Covers both failures of decodeRequest: text that is not JSON, and JSON that does not fit the
// request type.
constexpr std::int64_t kParseError = -32700;
constexpr std::int64_t kMethodNotFound = -32601;
// Also the code for each failed tool call, whatever the cause; the message tells the causes apart.
constexpr std::int64_t kInternalError = -32603;

// The reader turns every number of an untyped value into a double; params taken out of the parsed
// document keep that rule without a deep copy.
void numbersToDoubles(json::Value& v) {
  // Works in place and descends through arrays and objects: {"n":1,"a":[2]} ends up holding 1.0
  // and 2.0. Doubles, strings, booleans and null are left as they are.
  switch (v.kind()) {
    case boost::json::kind::int64:
      v = static_cast<double>(v.get_int64());
      break;
    case boost::json::kind::uint64:
      v = static_cast<double>(v.get_uint64());
      break;
    case boost::json::kind::array:
      for (json::Value& e : v.get_array()) numbersToDoubles(e);
      break;
    case boost::json::kind::object:
      for (auto& kv : v.get_object()) numbersToDoubles(kv.value());
      break;
    default:
      break;
  }
}

// Decodes the envelope. The body is released as soon as it is parsed and params are moved out of
// the document rather than copied: a create_file may carry a hundred megabytes of content.
Status decodeRequest(std::string& body, types::MCPRequest& req) {
  Result<json::Value> dom = json::Parse(body);
  // Swapping with a temporary gives the memory back, which clear() need not do. The caller's body
  // is empty from here on, also when parsing failed.
  std::string().swap(body);
  if (!dom.ok()) return dom.error();
  std::optional<json::Value> params;
  if (dom->is_object()) {
    for (auto& kv : dom->get_object()) {
      // The key matches in any letter case, and when several match, the last one wins because each
      // overwrites params.
      if (json::equalFoldASCII(kv.key(), "params")) {
        params = std::move(kv.value());
        // Leaves null behind so that FromValue below meets an empty member instead of the
        // moved-out value; the real params are put back afterwards.
        kv.value() = nullptr;
      }
    }
  }
  if (Status st = json::FromValue(dom.value(), req); !st.ok()) return st;
  if (params) {
    numbersToDoubles(*params);
    req.Params = std::move(*params);
  }
  return {};
}

// {"jsonrpc":"2.0","id":...,"result":...} around an already encoded result.
Result<std::string> encodeResult(const json::Value& id, std::string_view result) {
  std::string out;
  // The fixed text takes 33 characters when there is an id (16 + 6 + 10 + 1), which leaves 15 for
  // the id itself; a longer one only costs a reallocation.
  out.reserve(result.size() + 48);
  out += R"({"jsonrpc":"2.0")";
  if (!id.is_null()) {
    out += R"(,"id":)";
    json::Writer w(out);
    w.Any(id);
    if (w.failed()) return Error(w.failureText());
  }
  out += R"(,"result":)";
  // Goes in unescaped and unchecked, so the caller must pass complete, valid JSON.
  out += result;
  out += '}';
  return out;
}

// An id is logged and echoed as decoded; the log wants a value even when there is none.
const json::Value& idOrNull(const types::MCPRequest& req) { return req.ID; }

}  // namespace

Status validateProtocolVersion(const HttpRequest& r) {
  std::string_view v = r.headers.Get("MCP-Protocol-Version");
  if (v.empty()) return {};
  std::string list;
  for (std::string_view s : kSupportedProtocolVersions) {
    if (v == s) return {};
    // Space-separated in the order of the array, so the message ends in "[2025-12-26 2025-11-25
    // ...]".
    if (!list.empty()) list += ' ';
    list += s;
  }
  return Error("unsupported protocol version: " + std::string(v) + " (supported: [" + list + "])");
}

AcceptWants negotiateAccept(std::string_view accept, bool enableSSE) {
  // No preference counts as accepting both, so with SSE enabled such a client gets the event
  // stream, which wins over JSON later on.
  if (accept.empty() || accept == "*/*") return {enableSSE, true};
  return {enableSSE && accept.find("text/event-stream") != std::string_view::npos,
          accept.find("application/json") != std::string_view::npos};
}

std::string initializeResult(const json::Value& params) {
  // The fallback for absent or undecodable params and for an unknown version: "2025-03-26" is
  // answered with itself, "2023-01-01" with "2025-12-26".
  std::string_view version = kSupportedProtocolVersions.front();
  types::MCPInitializeRequest init;
  if (!params.is_null() && json::FromValue(params, init).ok()) {
    for (std::string_view s : kSupportedProtocolVersions) {
      // Takes the constant rather than the client's string: the view outlives init, and the text
      // appended below without escaping never comes from the client.
      if (init.ProtocolVersion == s) version = s;
    }
  }
  std::string out = R"({"protocolVersion":")";
  out += version;
  out += R"(","capabilities":{"tools":{}},"serverInfo":{"name":")";
  out += kServerName;
  out += R"(","version":")";
  out += kServerVersion;
  out += R"("}})";
  return out;
}

McpMessageHandler::McpMessageHandler(std::shared_ptr<ToolRegistry> registry, Logger logger)
    : tools(std::move(registry)), logger(logger), recovery(logger) {}

template <class Fn>
void McpMessageHandler::guarded(HttpResponse& w, std::string_view panicEvent, Fn&& fn) const {
  // Copied before fn runs, since fn may already have set reply headers by the time it fails.
  const HeaderList before = w.headers;
  Status st = recovery.Recover([&]() -> Status { return fn(); });
  if (st.ok()) return;
  logger.Error(panicEvent, {{"error", st.error()}});
  // Whatever the failed processing had put into the answer goes; the CORS headers set before stay.
  w = HttpResponse{};
  w.headers = before;
  // The id is null because the decoded request lives inside fn and cannot be reached from here.
  sendErrorResponse(w, nullptr, kInternalError, "Internal server error", json::Value(st.error().message()));
}

void McpMessageHandler::handleMCPRequest(HttpResponse& w, HttpRequest& r, const HttpSide& side) const {
  AcceptWants wants = negotiateAccept(r.headers.Get("Accept"), side.enableSSE);
  // Decided before the body is read. "text/html" ends here, and so does "text/event-stream" alone
  // when SSE is disabled, because negotiateAccept then reports neither format.
  if (!wants.sse && !wants.json) {
    writePlainError(w, 400, "Accept header must include application/json or text/event-stream");
    return;
  }
  guarded(w, "panic in MCP request handler",
          [&] { return handleMCPRequestInternal(w, r, side, wants.sse, wants.json); });
}

Status McpMessageHandler::handleMCPRequestInternal(HttpResponse& w, HttpRequest& r, const HttpSide& side, bool wantSSE,
                                                   bool /*wantJSON*/) const {
  types::MCPRequest req;
  if (Status st = decodeRequest(r.body, req); !st.ok()) {
    logger.Error("failed to parse MCP request", {{"error", st.error()}});
    sendErrorResponse(w, nullptr, kParseError, "Parse error", json::Value(st.error().message()));
    return {};
  }

  // Holds the session until the reply is written; the writers only get a raw pointer from it.
  std::shared_ptr<HTTPSession> session;
  const std::string sessionHeader(r.headers.Get("Mcp-Session-Id"));
  if (side.sessions) {
    if (req.Method == "initialize") {
      // A client that initializes again gets a new session, whatever id it still sends.
      Result<std::shared_ptr<HTTPSession>> created = side.sessions->createSession();
      if (!created.ok()) {
        logger.Error("failed to create session", {{"error", created.error()}});
        sendErrorResponse(w, req.ID, kInternalError, "Failed to create session",
                          json::Value(created.error().message()));
        return {};
      }
      session = std::move(created.value());
    } else {
      // Runs before the notification check below, so with sessions on a notification needs a valid
      // session too. A missing id gives 400, an unknown one 404.
      if (sessionHeader.empty()) {
        writePlainError(w, 400, "Missing Mcp-Session-Id header");
        return {};
      }
      Result<std::shared_ptr<HTTPSession>> found = side.sessions->getSession(sessionHeader);
      if (!found.ok()) {
        writePlainError(w, 404, "Session not found");
        return {};
      }
      session = std::move(found.value());
    }
  }

  logger.Info(
      "received MCP request",
      {{"method", req.Method}, {"id", idOrNull(req)}, {"session_id", sessionHeader}, {"remote_addr", r.remoteAddr}});

  // Amounts to "no id or no method". A tools/call without an id is therefore acknowledged but not
  // run, and a message with an id but no method, such as a client's own response, is accepted
  // without an answer.
  if ((req.ID.is_null() && !req.Method.empty()) || req.Method.empty()) {
    w.status = 202;
    w.body.clear();
    return {};
  }

  std::optional<std::string> result = dispatch(w, req);
  // Nothing returned means dispatch has already written the error into w; writing more would
  // overwrite it.
  if (!result) return {};

  // A client that accepts both formats gets the event stream.
  if (wantSSE) {
    sendSSEResponse(w, req.ID, *result, session.get());
  } else {
    sendJSONResponse(w, req.ID, *result, session.get());
  }
  return {};
}

void McpMessageHandler::handleMCPMessage(HttpResponse& w, HttpRequest& r) const {
  guarded(w, "panic in MCP message handler", [&]() -> Status {
    handleMCPMessageInternal(w, r);
    return {};
  });
}

// The id is not examined before dispatch: a tools/call without one still runs, and encodeResult
// leaves the id out of its reply.
void McpMessageHandler::handleMCPMessageInternal(HttpResponse& w, HttpRequest& r) const {
  types::MCPRequest req;
  if (Status st = decodeRequest(r.body, req); !st.ok()) {
    logger.Error("failed to parse MCP request", {{"error", st.error()}});
    sendErrorResponse(w, nullptr, kParseError, "Parse error", json::Value(st.error().message()));
    return;
  }
  logger.Info("received MCP message", {{"method", req.Method}, {"id", idOrNull(req)}, {"remote_addr", r.remoteAddr}});

  // Notifications and an empty method get -32601 here too: this side has no 202 answer.
  std::optional<std::string> result = dispatch(w, req);
  if (!result) return;

  Result<std::string> text = encodeResult(req.ID, *result);
  if (!text.ok()) {
    logger.Error("failed to marshal response", {{"error", text.error()}});
    sendErrorResponse(w, req.ID, kInternalError, "Internal error", json::Value(text.error().message()));
    return;
  }
  w.headers.Set("Content-Type", "application/json");
  w.status = 200;
  w.body = std::move(text.value());
}

std::optional<std::string> McpMessageHandler::dispatch(HttpResponse& w, types::MCPRequest& req) const {
  if (req.Method == "initialize") return initializeResult(req.Params);
  if (req.Method == "ping") return std::string("{}");
  if (req.Method == "tools/list") return handleToolsList(req.Params);
  if (req.Method == "tools/call") {
    // Moves the params out, so req.Params must not be read afterwards; req.ID stays intact for the
    // error reply.
    Result<std::string> called = handleToolsCall(std::move(req.Params));
    if (!called.ok()) {
      // The error's text becomes the JSON-RPC message itself, with no data, unlike the unknown
      // method below, whose name travels in data.
      sendErrorResponse(w, req.ID, kInternalError, called.error().message(), nullptr);
      return std::nullopt;
    }
    return std::move(called.value());
  }
  sendErrorResponse(w, req.ID, kMethodNotFound, "Method not found", json::Value(req.Method));
  return std::nullopt;
}

std::string McpMessageHandler::handleToolsList(const json::Value& params) const {
  types::MCPToolsListRequest req;
  if (!params.is_null()) (void)json::FromValue(params, req);  // a malformed listing request lists all

  std::vector<std::shared_ptr<const types::Tool>> listed = tools->ListTools();
  std::string out = R"({"tools":[)";
  bool first = true;
  for (const auto& tool : listed) {
    if (!first) out += ',';
    first = false;
    // The writer appends to the same string as the literals, so the order of these statements is
    // the order of the JSON.
    json::Writer w(out);
    out += R"({"name":)";
    w.String(tool->Name);
    out += R"(,"description":)";
    w.String(tool->Description);
    out += R"(,"inputSchema":)";
    // The registry's descriptor is shared and never changed: the compact form is built on a copy.
    Status st = req.Compact ? json::MarshalTo(out, tools::SimplifySchema(tool->InputSchema))
                            : json::MarshalTo(out, tool->InputSchema);
    if (!st.ok()) out += "null";  // schemas hold no numbers that cannot be written
    out += '}';
  }
  out += "]}";
  logger.Info("tools list request", {{"tool_count", listed.size()}, {"compact", req.Compact}});
  return out;
}

Result<std::string> McpMessageHandler::handleToolsCall(json::Value params) const {
  // The arguments go to the tool as they are; taking them out first keeps a large call from being
  // copied while the rest of the params is decoded.
  std::optional<json::Value> arguments;
  if (params.is_object()) {
    for (auto& kv : params.get_object()) {
      if (json::equalFoldASCII(kv.key(), "arguments")) {
        arguments = std::move(kv.value());
        kv.value() = nullptr;
      }
    }
  }
  types::MCPToolsCallRequest req;
  if (Status st = json::FromValue(params, req); !st.ok()) return Wrap("failed to parse tool call request", st.error());
  // When the call came through dispatch, the numbers in here are already doubles, since
  // decodeRequest converted the whole of params.
  if (arguments) req.Arguments = std::move(*arguments);

  // Only the log sees the redacted value; the tool gets the original arguments. The extra value is
  // built only when something has to be hidden.
  if (NeedsRedaction(req.Arguments)) {
    json::Value shown = Redacted(req.Arguments);
    logger.Info("calling tool", {{"tool", req.Name}, {"arguments", shown}});
  } else {
    logger.Info("calling tool", {{"tool", req.Name}, {"arguments", req.Arguments}});
  }

  CallContext ctx = CallContext::WithTimeout(kToolCallTimeout);
  Result<std::optional<types::CallToolResult>> called = tools->CallTool(ctx, req.Name, req.Arguments);
  // Placed before the checks below so that the early returns cancel too.
  ctx.Cancel();  // releases the token: a task the tool left running must not outlive its call's budget
  if (!called.ok()) return Wrap("failed to call tool", called.error());
  // The call succeeded but carries no result, which is reported separately from a call that
  // failed.
  if (!called.value()) return Error("Internal server error");

  std::string out = R"({"content":[)";
  bool first = true;
  for (const types::TextContent& item : called.value()->Content) {
    if (!first) out += ',';
    first = false;
    if (item.Type != "text") {
      // Keeps the item's position: text, other, text becomes [{...},null,{...}].
      out += "null";
      continue;
    }
    out += R"({"type":"text","text":)";
    json::Writer w(out);
    w.String(item.Text);
    out += '}';
  }
  out += "]}";
  return out;
}

void McpMessageHandler::sendJSONResponse(HttpResponse& w, const json::Value& id, std::string_view result,
                                         const HTTPSession* session) const {
  // Encoded before any header is set, so a failure leaves no trace of the success reply in w.
  Result<std::string> text = encodeResult(id, result);
  if (!text.ok()) {
    logger.Error("failed to marshal response", {{"error", text.error()}});
    sendErrorResponse(w, id, kInternalError, "Internal error", json::Value(text.error().message()));
    return;
  }
  w.headers.Set("Content-Type", "application/json");
  if (session) w.headers.Set("Mcp-Session-Id", session->ID);
  w.status = 200;
  w.body = std::move(text.value());
}

void McpMessageHandler::sendSSEResponse(HttpResponse& w, const json::Value& id, std::string_view result,
                                        const HTTPSession* session) const {
  w.headers.Set("Content-Type", "text/event-stream");
  w.headers.Set("Cache-Control", "no-cache");
  w.headers.Set("Connection", "keep-alive");
  if (session) w.headers.Set("Mcp-Session-Id", session->ID);
  w.status = 200;
  Result<std::string> text = encodeResult(id, result);
  if (!text.ok()) {
    logger.Error("failed to marshal response", {{"error", text.error()}});
    w.body.clear();
    return;
  }
  // One event per response; the connection writes the answer in one piece.
  w.body.clear();
  // The 8 is exact: 6 characters of "data: " and 2 newlines.
  w.body.reserve(text.value().size() + 8);
  w.body += "data: ";
  // Must be a single line: a raw newline would end the data field early, and the blank line after
  // it ends the event.
  w.body += text.value();
  w.body += "\n\n";
  logger.Info("sent SSE response", {{"id", id}});
}

void McpMessageHandler::sendErrorResponse(HttpResponse& w, const json::Value& id, std::int64_t code,
                                          std::string message, json::Value data) const {
  Result<std::string> text = json::Marshal(types::NewMCPErrorResponse(id, code, std::move(message), std::move(data)));
  if (!text.ok()) {
    logger.Error("failed to marshal error response", {{"error", text.error()}});
    // Plain text as the last resort, since a JSON-RPC error is what just failed to encode.
    writePlainError(w, 500, "Internal server error");
    return;
  }
  // Whatever was set earlier, an error never carries a session id. The status stays 200 because
  // the failure is told in the body.
  w.headers.Del("Mcp-Session-Id");
  w.headers.Set("Content-Type", "application/json");
  w.status = 200;
  w.body = std::move(text.value());
}

bool checkProtocolVersion(HttpResponse& w, const HttpRequest& r, const Logger& logger) {
  Status st = validateProtocolVersion(r);
  if (st.ok()) return true;
  logger.Error("invalid protocol version", {{"error", st.error()}});
  // Plain text, not JSON-RPC: the body has not been decoded here, so there is no request id to
  // answer to.
  writePlainError(w, 400, st.error().message());
  return false;
}

}  // namespace harborvault::http
