#include "http/mcp_handler.hpp"

#include "mcp/modern.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "http/one_reply.hpp"
#include "http/resumable_stream.hpp"

namespace harborvault::http {

namespace {

// A JSON-RPC error reply: JSON, 200, never with the session.
void writeErrorText(HttpResponse& w, std::string text) {
  w.headers.Del("Mcp-Session-Id");
  w.headers.Set("Content-Type", "application/json");
  w.status = 200;
  w.body = std::move(text);
}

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

// The profile of the 2026-07-28 revision on this side: its call deadline and call log, the
// stdio side's serverInfo, so that both transports name the same server in that revision.
mcp::Profile modernProfile(const mcp::Profile& side, const std::string& serverVersion) {
  mcp::Profile p = mcp::modern::ModernProfile(side);
  p.serverName = "harborvault";
  p.serverVersion = serverVersion;
  return p;
}

McpMessageHandler::McpMessageHandler(Logger logger)
    : logger(logger),
      recovery(logger),
      core(mcp::Core::New({}, networkProfile(logger), logger).value()),
      modernCore(mcp::Core::New({}, modernProfile(core->profile(), serverVersion), logger).value()) {}

Status McpMessageHandler::UseTools(std::vector<tools::Tool> tools, std::size_t maxReplyBytes) {
  Result<std::shared_ptr<const mcp::Core>> made =
      mcp::Core::New(std::move(tools), networkProfile(logger, maxReplyBytes), logger);
  if (!made.ok()) return made.error();
  Result<std::shared_ptr<const mcp::Core>> modern =
      made.value()->WithProfile(modernProfile(made.value()->profile(), serverVersion));
  core = std::move(made).value();
  if (modern.ok()) {
    modernCore = std::move(modern).value();
  } else {
    // That revision publishes output schemas and checks arguments: a tool set without them is
    // served to the older revisions only, and a 2026-07-28 request gets their refusal.
    logger.Warn("tools cannot be served in protocol version 2026-07-28", {{"error", modern.error()}});
    modernCore = nullptr;
  }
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

std::optional<McpMessageHandler::Reply> McpMessageHandler::startAnswer(const mcp::Core& by,
                                                                       Result<mcp::jsonrpc::Message>& read,
                                                                       const std::shared_ptr<OneReply>& sink,
                                                                       std::shared_ptr<mcp::Client> client) const {
  // A tool call goes to the pool (or is refused there at once, when it is full): a ping or another
  // message never waits behind it, and slow calls cannot start threads without end. Anything else
  // runs right here: a POST is already on a worker thread.
  const bool pooled = calls && read.ok() && read->method == "tools/call";
  auto route = std::make_shared<mcp::ReplyRoute>(sink, pooled ? calls : nullptr, std::move(client));
  if (!read.ok()) {
    by.AnswerParseError(read.error().message(), *route);
  } else {
    by.Handle(std::move(read.value()), route);
  }
  if (pooled) return sink->Ready();
  return sink->Ready().value_or(Reply{});
}

void McpMessageHandler::respond(const mcp::Core& by, HttpResponse& w, Result<mcp::jsonrpc::Message>& read,
                                std::shared_ptr<mcp::Client> client,
                                std::function<void(HttpResponse&, Reply)> finish) const {
  auto sink = std::make_shared<OneReply>();
  if (std::optional<Reply> now = startAnswer(by, read, sink, std::move(client))) return finish(w, std::move(*now));
  answerLater(w, sink, std::move(finish));
}

void McpMessageHandler::answerLater(HttpResponse& w, const std::shared_ptr<OneReply>& sink,
                                    std::function<void(HttpResponse&, Reply)> finish) const {
  auto later = std::make_shared<LaterAnswer>();
  HttpResponse base = std::move(w);  // what the route has set so far (CORS headers)
  w = HttpResponse{};
  w.later = later;
  sink->When([later, base = std::move(base), finish = std::move(finish)](Reply reply) mutable {
    HttpResponse out = std::move(base);
    if (!reply.text) {
      writePlainError(out, 503, "Service Unavailable");
    } else {
      finish(out, std::move(reply));
    }
    later->Give(std::move(out));
  });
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
    sendErrorText(w, *startAnswer(*core, read, std::make_shared<OneReply>())->text);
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
    // A cancel reaches the calls of its own session only; without sessions nothing can name a call.
    if (session && !m.method.empty()) {
      m.kind = mcp::jsonrpc::Kind::Notification;
      startAnswer(*core, read, std::make_shared<OneReply>(), session->client);
    }
    w.status = 202;
    w.body.clear();
    return {};
  }
  std::shared_ptr<mcp::Client> client = session ? session->client : nullptr;

  std::string sessionID = session ? session->ID : std::string();
  if (wantSSE) {
    answerAsStream(w, read, side, session ? session->Events() : side.events, sessionID, r.remoteAddr, client);
    return {};
  }
  auto finish = [sessionID](HttpResponse& w, Reply reply) {
    if (!reply.text) return;
    if (reply.isError) return writeErrorText(w, std::move(*reply.text));
    if (!sessionID.empty()) w.headers.Set("Mcp-Session-Id", sessionID);
    w.status = 200;
    w.headers.Set("Content-Type", "application/json");
    w.body = std::move(*reply.text);
  };
  respond(*core, w, read, std::move(client), std::move(finish));
  return {};
}

void McpMessageHandler::answerAsStream(HttpResponse& w, Result<mcp::jsonrpc::Message>& read, const HttpSide& side,
                                       std::shared_ptr<EventLog> log, const std::string& sessionID,
                                       const std::string& remoteAddr, std::shared_ptr<mcp::Client> client) const {
  // Without a place to keep them the events still get ids; they are kept only while the request runs.
  if (!log) log = std::make_shared<EventLog>();
  const json::Value id = read->id.value;
  const EventPosition start = log->OpenStream();
  auto sink = std::make_shared<OneReply>(log, start.stream);
  // The stream carries the request's events from the start, so that none that comes before the
  // connection opens it is lost (a reply over the log's bounds would be dropped from it at once).
  auto stream = std::make_shared<ResumableStream>(ResumableStream::Settings{
      .log = log,
      .interval = side.heartbeat.count() > 0 ? std::chrono::milliseconds(side.heartbeat) : std::chrono::seconds(30),
      .logger = logger,
      .remoteAddr = remoteAddr,
  });
  stream->Carry(start, start);
  std::optional<Reply> now = startAnswer(*core, read, sink, std::move(client));

  auto streamHeaders = [&] {
    if (!sessionID.empty()) w.headers.Set("Mcp-Session-Id", sessionID);
    w.status = 200;
    w.headers.Set("Content-Type", "text/event-stream");
    w.headers.Set("Cache-Control", "no-cache");
    w.headers.Set("Connection", "keep-alive");
  };
  if (!now && sink->GoOnAsStream()) {
    // The call runs on: its notifications and reply reach the client as they come, and stay in the
    // log for a client that loses the connection and comes back with Last-Event-ID.
    streamHeaders();
    w.stream = std::move(stream);
    return;
  }
  stream->Release();
  Reply reply = now ? std::move(*now) : sink->Ready().value_or(Reply{});
  if (!reply.text || reply.isError) {
    log->Complete(start.stream);
    if (reply.text) writeErrorText(w, std::move(*reply.text));
    return;
  }
  // Here at once: the whole stream is the body, written in one piece.
  std::string body = PrimingEvent(start);
  for (const std::string& event : log->EventsAfter(start)) body += event;
  std::optional<EventPosition> at = log->Append(start.stream, *reply.text, true);
  body += FrameEvent(at ? EventID(*at) : std::string(), *reply.text);
  streamHeaders();
  w.body = std::move(body);
  logger.Info("sent SSE response", {{"id", id}});
}

void McpMessageHandler::handleModernRequest(HttpResponse& w, HttpRequest& r) const {
  guarded(w, "panic in MCP request handler", [&] { return handleModernInternal(w, r); });
}

void McpMessageHandler::handleMCPMessage(HttpResponse& w, HttpRequest& r) const {
  guarded(w, "panic in MCP message handler", [&]() -> Status {
    handleMCPMessageInternal(w, r, nullptr);
    return {};
  });
}

void McpMessageHandler::handleMCPMessage(HttpResponse& w, HttpRequest& r, ReplyStream stream) const {
  guarded(w, "panic in MCP message handler", [&]() -> Status {
    handleMCPMessageInternal(w, r, &stream);
    return {};
  });
}

void McpMessageHandler::handleMCPMessageInternal(HttpResponse& w, HttpRequest& r, const ReplyStream* stream) const {
  Result<mcp::jsonrpc::Message> read = core->Read(r.body);
  std::string().swap(r.body);
  if (!read.ok()) {
    // Answered in the POST's own response also when it names a stream: a reply without an id
    // there would match none of the client's requests, while the POST's sender sees this one.
    logger.Error("failed to parse MCP request", {{"error", read.error()}});
    sendErrorText(w, *startAnswer(*core, read, std::make_shared<OneReply>())->text);
    return;
  }
  logger.Info("received MCP message",
              {{"method", read->method}, {"id", read->id.value}, {"remote_addr", r.remoteAddr}});
  if (stream) return answerOnStream(w, read, *stream);
  // Every message is answered here, notifications too: this side has no 202.
  auto finish = [](HttpResponse& w, Reply reply) {
    if (!reply.text) return;
    if (reply.isError) return writeErrorText(w, std::move(*reply.text));
    w.headers.Set("Content-Type", "application/json");
    w.status = 200;
    w.body = std::move(*reply.text);
  };
  respond(*core, w, read, nullptr, std::move(finish));
}

void McpMessageHandler::answerOnStream(HttpResponse& w, Result<mcp::jsonrpc::Message>& read,
                                       const ReplyStream& stream) const {
  mcp::jsonrpc::Message& m = read.value();
  // A notification (or a client's own reply, which has no method) is taken in; nothing answers it.
  const bool answered = !m.id.isNull() && !m.method.empty();
  auto deliver = [send = stream.send, answered](Reply reply) {
    if (answered && reply.text) send(std::move(*reply.text));
  };
  w.status = 202;
  w.body.clear();
  // The request's own notifications (its progress) go on the stream ahead of its reply.
  auto sink = std::make_shared<OneReply>(OneReply::Notifier([send = stream.send](std::string message) {
    send(std::move(message));
    return true;
  }));
  if (std::optional<Reply> now = startAnswer(*core, read, sink, stream.client)) return deliver(std::move(*now));
  sink->When(std::move(deliver));  // from the call's worker
}

void McpMessageHandler::sendErrorText(HttpResponse& w, std::string text) const { writeErrorText(w, std::move(text)); }

bool checkProtocolVersion(HttpResponse& w, const HttpRequest& r, const Logger& logger) {
  Status st = validateProtocolVersion(r);
  if (st.ok()) return true;
  logger.Error("invalid protocol version", {{"error", st.error()}});
  writePlainError(w, 400, st.error().message());
  return false;
}

}  // namespace harborvault::http
