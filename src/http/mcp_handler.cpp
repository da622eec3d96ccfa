#include "http/mcp_handler.hpp"

#include <optional>
#include <utility>


namespace harborvault::http {

namespace {

// The core's one reply to a message, kept as text: the transport decides how it goes out. The
// text is allocated once at its measured size, framed already as one server-sent event when the
// reply goes out as one (an error never does), so that it becomes the response body as it is.
class OneReply final : public mcp::ReplySink {
 public:
  explicit OneReply(bool asEvent) : asEvent(asEvent) {}

  Status Send(mcp::ReplyKind k, std::size_t size, const std::function<void(json::Writer&)>& fill) override {
    const bool framed = asEvent && k == mcp::ReplyKind::Result;
    std::string out;
    out.reserve(size + (framed ? kEventHead.size() + kEventTail.size() : 0));
    if (framed) out += kEventHead;
    json::Writer w(out, json::Writer::Presized{});
    fill(w);
    if (framed) out += kEventTail;
    text = std::move(out);
    kind = k;
    return {};
  }
  static constexpr std::string_view kEventHead = "data: ";
  static constexpr std::string_view kEventTail = "\n\n";
  const bool asEvent;
  std::optional<std::string> text;
  mcp::ReplyKind kind = mcp::ReplyKind::Result;
};

// The network side's profile, with every call logged before it runs (the logger bounds the
// arguments and hides their credentials).
mcp::Profile networkProfile(const Logger& logger,
                            std::size_t maxReplyBytes = static_cast<std::size_t>(types::kDefaultMaxReplyBytes)) {
  mcp::Profile p = mcp::NetworkProfile();
  p.maxReplyBytes = maxReplyBytes;
  p.announceCall = [logger](std::string_view tool, const json::Value& arguments) {
    logger.Info("calling tool", {{"tool", std::string(tool)}, {"arguments", arguments}});
  };
  return p;
}

}  // namespace

struct McpMessageHandler::Reply {
  std::optional<std::string> text;  // none: the core had nothing to say
  bool isError = false;
};

Status validateProtocolVersion(const HttpRequest& r) {
  std::string_view v = r.headers.Get("MCP-Protocol-Version");
  if (v.empty()) return {};
  std::string list;
  for (std::string_view s : mcp::kProtocolVersions) {
    if (v == s) return {};
    if (!list.empty()) list += ' ';
    list += s;
  }
  return Error("unsupported protocol version: " + std::string(v) + " (supported: [" + list + "])");
}

AcceptWants negotiateAccept(std::string_view accept, bool enableSSE) {
  if (accept.empty() || accept == "*/*") return {enableSSE, true};
  return {enableSSE && accept.find("text/event-stream") != std::string_view::npos,
          accept.find("application/json") != std::string_view::npos};
}

McpMessageHandler::McpMessageHandler(Logger logger)
    : logger(logger), recovery(logger), core(mcp::Core::New({}, networkProfile(logger), logger).value()) {}

Status McpMessageHandler::UseTools(std::vector<tools::Tool> tools, std::size_t maxReplyBytes) {
  Result<std::shared_ptr<const mcp::Core>> made =
      mcp::Core::New(std::move(tools), networkProfile(logger, maxReplyBytes), logger);
  if (!made.ok()) return made.error();
  core = std::move(made).value();
  return {};
}

template <class Fn>
void McpMessageHandler::guarded(HttpResponse& w, std::string_view panicEvent, Fn&& fn) const {
  const HeaderList before = w.headers;
  Status st = recovery.Recover([&]() -> Status { return fn(); });
  if (st.ok()) return;
  logger.Error(panicEvent, {{"error", st.error()}});
  // Whatever the failed processing had put into the answer goes; the CORS headers set before stay.
  w = HttpResponse{};
  w.headers = before;
  std::string text;
  mcp::jsonrpc::AppendError(text, {}, mcp::jsonrpc::kInternalError, "Internal server error",
                            json::Value(st.error().message()), true);
  sendErrorText(w, std::move(text));
}

McpMessageHandler::Reply McpMessageHandler::answer(const Result<mcp::jsonrpc::Message>& read,
                                                   mcp::jsonrpc::Message* m, bool asEvent) const {
  auto sink = std::make_shared<OneReply>(asEvent);
  // No workers: a POST is already on a worker thread, so the call runs right here.
  auto conn = std::make_shared<mcp::Connection>(sink);
  if (!read.ok()) {
    core->AnswerParseError(read.error().message(), *conn);
  } else {
    core->Handle(std::move(*m), conn);
  }
  return Reply{std::move(sink->text), sink->kind == mcp::ReplyKind::Error};
}

void McpMessageHandler::handleMCPRequest(HttpResponse& w, HttpRequest& r, const HttpSide& side) const {
  AcceptWants wants = negotiateAccept(r.headers.Get("Accept"), side.enableSSE);
  if (!wants.sse && !wants.json) {
    writePlainError(w, 400, "Accept header must include application/json or text/event-stream");
    return;
  }
  guarded(w, "panic in MCP request handler", [&] { return handleMCPRequestInternal(w, r, side, wants.sse); });
}

Status McpMessageHandler::handleMCPRequestInternal(HttpResponse& w, HttpRequest& r, const HttpSide& side,
                                                   bool wantSSE) const {
  // The body goes as soon as it is read: a create_file may carry a hundred megabytes of content.
  Result<mcp::jsonrpc::Message> read = core->Read(r.body);
  std::string().swap(r.body);
  if (!read.ok()) {
    logger.Error("failed to parse MCP request", {{"error", read.error()}});
    sendErrorText(w, *answer(read, nullptr).text);
    return {};
  }
  mcp::jsonrpc::Message& m = read.value();

  std::shared_ptr<HTTPSession> session;
  const std::string sessionHeader(r.headers.Get("Mcp-Session-Id"));
  if (side.sessions) {
    if (m.method == "initialize") {
      // A client that initializes again gets a new session, whatever id it still sends.
      Result<std::shared_ptr<HTTPSession>> created = side.sessions->createSession();
      if (!created.ok()) {
        logger.Error("failed to create session", {{"error", created.error()}});
        std::string text;
        mcp::jsonrpc::AppendError(text, m.id, mcp::jsonrpc::kInternalError, "Failed to create session",
                                  json::Value(created.error().message()), true);
        sendErrorText(w, std::move(text));
        return {};
      }
      session = std::move(created.value());
    } else {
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

  logger.Info("received MCP request",
              {{"method", m.method}, {"id", m.id.value}, {"session_id", sessionHeader}, {"remote_addr", r.remoteAddr}});

  // Nobody waits for the answer to a notification (or to a message without a method).
  if ((m.id.isNull() && !m.method.empty()) || m.method.empty()) {
    w.status = 202;
    w.body.clear();
    return {};
  }

  const json::Value id = m.id.value;
  Reply reply = answer(read, &m, wantSSE);
  if (!reply.text) return {};
  if (reply.isError) {
    sendErrorText(w, std::move(*reply.text));
    return {};
  }
  if (session) w.headers.Set("Mcp-Session-Id", session->ID);
  w.status = 200;
  if (!wantSSE) {
    w.headers.Set("Content-Type", "application/json");
    w.body = std::move(*reply.text);
    return {};
  }
  w.headers.Set("Content-Type", "text/event-stream");
  w.headers.Set("Cache-Control", "no-cache");
  w.headers.Set("Connection", "keep-alive");
  // One event per response, framed as the reply was written; the connection writes it in one piece.
  w.body = std::move(*reply.text);
  logger.Info("sent SSE response", {{"id", id}});
  return {};
}

void McpMessageHandler::handleMCPMessage(HttpResponse& w, HttpRequest& r) const {
  guarded(w, "panic in MCP message handler", [&]() -> Status {
    handleMCPMessageInternal(w, r);
    return {};
  });
}

void McpMessageHandler::handleMCPMessageInternal(HttpResponse& w, HttpRequest& r) const {
  Result<mcp::jsonrpc::Message> read = core->Read(r.body);
  std::string().swap(r.body);
  if (!read.ok()) {
    logger.Error("failed to parse MCP request", {{"error", read.error()}});
    sendErrorText(w, *answer(read, nullptr).text);
    return;
  }
  logger.Info("received MCP message",
              {{"method", read->method}, {"id", read->id.value}, {"remote_addr", r.remoteAddr}});
  // Every message is answered here, notifications too: this side has no 202.
  Reply reply = answer(read, &read.value());
  if (!reply.text) return;
  if (reply.isError) return sendErrorText(w, std::move(*reply.text));
  w.headers.Set("Content-Type", "application/json");
  w.status = 200;
  w.body = std::move(*reply.text);
}

void McpMessageHandler::sendErrorText(HttpResponse& w, std::string text) const {
  w.headers.Del("Mcp-Session-Id");
  w.headers.Set("Content-Type", "application/json");
  w.status = 200;
  w.body = std::move(text);
}

bool checkProtocolVersion(HttpResponse& w, const HttpRequest& r, const Logger& logger) {
  Status st = validateProtocolVersion(r);
  if (st.ok()) return true;
  logger.Error("invalid protocol version", {{"error", st.error()}});
  writePlainError(w, 400, st.error().message());
  return false;
}

}  // namespace harborvault::http
