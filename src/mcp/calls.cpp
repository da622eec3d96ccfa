// tools/call: finding the tool, checking or passing on its arguments, running it under recovery
// with its own call context, and writing its result the way the profile says.
#include <chrono>
#include <optional>
#include <utility>

#include "mcp/core.hpp"
#include "types/mcp.hpp"
#include "util/strings.hpp"

namespace harborvault::mcp {

namespace {

// head"content":[{"type":"text","text":message}],"isError":true}, head being how a result object
// begins (Core::resultHead).
void writeToolError(json::Writer& w, std::string_view head, std::string_view message) {
  w.Raw(head);
  w.Raw(R"("content":[{"type":"text","text":)");
  w.String(message);
  w.Raw(R"(}],"isError":true})");
}

// params._meta.progressToken when it is a string or an integer (the network side reads every number
// as a double: an integral one counts and is echoed as the integer it was).
std::optional<json::Value> progressTokenOf(const json::Value& params) {
  if (!params.is_object()) return std::nullopt;
  const json::Value* meta = params.get_object().if_contains("_meta");
  if (meta == nullptr || !meta->is_object()) return std::nullopt;
  const json::Value* token = meta->get_object().if_contains("progressToken");
  if (token == nullptr) return std::nullopt;
  if (token->is_string() || token->is_int64() || token->is_uint64()) return *token;
  if (token->is_double()) {
    const double d = token->get_double();
    if (d == static_cast<double>(static_cast<std::int64_t>(d)) && d >= -9.0e15 && d <= 9.0e15) {
      return json::Value(static_cast<std::int64_t>(d));
    }
  }
  return std::nullopt;
}

// {"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":..,"progress":..,
// "total":..,"message":..}}, total and message only when there are.
std::string progressNotification(const json::Value& token, double done, std::optional<double> total,
                                 const std::string& message) {
  std::string out;
  json::Writer w(out);
  w.Raw(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":)");
  w.Any(token);
  w.Raw(R"(,"progress":)");
  w.Double(done);
  if (total) {
    w.Raw(R"(,"total":)");
    w.Double(*total);
  }
  if (!message.empty()) {
    w.Raw(R"(,"message":)");
    w.String(message);
  }
  w.Raw("}}");
  return out;
}

}  // namespace

void Core::callTool(jsonrpc::ID id, json::Value params, const std::shared_ptr<ReplyRoute>& route) const {
  std::string name;
  json::Value arguments;
  const std::optional<json::Value> progressToken = progressTokenOf(params);
  if (prof.reading == Profile::Reading::Strict) {
    if (!params.is_object()) {
      return replyError(*route, id, jsonrpc::kInvalidParams, "invalid params: expected an object with the tool name");
    }
    boost::json::object& p = params.get_object();
    const json::Value* n = p.if_contains("name");
    if (n == nullptr || !n->is_string()) {
      return replyError(*route, id, jsonrpc::kInvalidParams, "invalid params: \"name\" must be a string");
    }
    name.assign(n->get_string().data(), n->get_string().size());
    if (json::Value* a = p.if_contains("arguments")) arguments = std::move(*a);
  } else {
    // The arguments go to the tool as they are; taking them out first keeps a large call from
    // being copied while the rest of the params is decoded.
    std::optional<json::Value> taken;
    if (params.is_object()) {
      for (auto& kv : params.get_object()) {
        if (json::equalFoldASCII(kv.key(), "arguments")) {
          taken = std::move(kv.value());
          kv.value() = nullptr;
        }
      }
    }
    types::MCPToolsCallRequest req;
    if (Status st = json::FromValue(params, req); !st.ok()) {
      return replyError(*route, id, jsonrpc::kInternalError,
                        Wrap("failed to parse tool call request", st.error()).message());
    }
    name = std::move(req.Name);
    if (taken) arguments = std::move(*taken);
    if (prof.announceCall) prof.announceCall(name, arguments);
  }

  auto tool = byName.find(name);
  if (tool == byName.end()) {
    if (prof.reading == Profile::Reading::Strict) {
      return replyError(*route, id, jsonrpc::kInvalidParams, "invalid params: unknown tool " + util::Quote(name));
    }
    return replyError(*route, id, jsonrpc::kInternalError, "failed to call tool: tool not found: " + name);
  }

  auto call = std::make_shared<Client::Call>();
  if (prof.callTimeout != std::chrono::steady_clock::duration::max()) {
    call->ctx = CallContext::WithTimeout(prof.callTimeout);
  }
  if (progressToken) {
    // The sink is kept by the report: it goes ahead of this call's reply, on its way out.
    call->ctx.OnProgress([sink = route->replies, token = *progressToken](double done, std::optional<double> total,
                                                                         const std::string& message) {
      (void)sink->Notify(progressNotification(token, done, total, message));
    });
  }
  std::string key = jsonrpc::IDKey(id.value);
  {
    std::lock_guard lock(route->client->mu);
    route->client->calls[key] = call;
  }
  if (!route->workers) return runCall(*tool->second, call, key, id, std::move(arguments), *route);
  // A call may run for minutes: it goes to the route's workers, so the thread that reads the
  // next message (a ping, a cancellation, another call) never waits behind it.
  if (route->workers->Submit(
          [self = shared_from_this(), tool = tool->second, call, key, id, arguments = std::move(arguments),
           route]() mutable { self->runCall(*tool, call, key, id, std::move(arguments), *route); })) {
    return;
  }
  // Every worker is busy and the queue is full: refused now rather than held without bound.
  {
    std::lock_guard lock(route->client->mu);
    auto it = route->client->calls.find(key);
    if (it != route->client->calls.end() && it->second == call) route->client->calls.erase(it);
  }
  constexpr std::string_view kBusy = "server busy: too many tool calls in progress, try again later";
  if (!prof.structuredResults) {
    return replyError(*route, id, jsonrpc::kInternalError,
                      Wrap("failed to call tool", Error(std::string(kBusy))).message());
  }
  replyToolError(*route, id, kBusy);
}

void Core::runCall(const Served& tool, const std::shared_ptr<Client::Call>& call, const std::string& key,
                   const jsonrpc::ID& id, json::Value arguments, ReplyRoute& route) const {
  Client& client = *route.client;
  // Forgets the call; true when the client cancelled it meanwhile, so nobody wants its answer.
  auto finish = [&] {
    std::lock_guard lock(client.mu);
    auto it = client.calls.find(key);
    if (it != client.calls.end() && it->second == call) client.calls.erase(it);
    return call->cancelled;
  };
  bool cancelledEarly;
  {
    std::lock_guard lock(client.mu);
    cancelledEarly = call->cancelled;
  }
  if (cancelledEarly) {  // cancelled while it waited for a worker: it does not start
    finish();
    return;
  }

  tools::ArgumentReading reading = tools::ArgumentReading::Loose;
  if (tool.input) {
    if (Status st = tool.input->PrepareArguments(arguments); !st.ok()) {
      if (finish()) return;
      // The modern revision hands a refusal of the arguments to the model as the tool's failure,
      // so that it can correct them.
      if (prof.modern) return replyToolError(route, id, "invalid params: " + st.error().message());
      return replyError(route, id, jsonrpc::kInvalidParams, "invalid params: " + st.error().message());
    }
    reading = tools::ArgumentReading::Checked;
  }

  const auto started = std::chrono::steady_clock::now();
  Result<std::optional<tools::Output>> made = recovery.RecoverWithValue<std::optional<tools::Output>>(
      [&]() { return tool.tool.handler(call->ctx, arguments, reading); });
  const std::chrono::nanoseconds took = std::chrono::steady_clock::now() - started;
  if (made.ok()) {
    logger.Debug("tool called", {{"tool", tool.tool.name}, {"duration", took}});
  } else {
    logger.Debug("tool called", {{"tool", tool.tool.name}, {"duration", took}, {"error", made.error()}});
  }
  // Releases the context: a task the tool left running must not outlive its call's budget.
  call->ctx.Cancel();
  if (finish()) return;

  if (!prof.structuredResults) {
    if (!made.ok())
      return replyError(route, id, jsonrpc::kInternalError, Wrap("failed to call tool", made.error()).message());
    if (!made.value()) return replyError(route, id, jsonrpc::kInternalError, "Internal server error");
  } else {
    if (!made.ok()) {
      if (made.error().Is(tools::kUnreadableArguments) && !prof.modern) {
        return replyError(route, id, jsonrpc::kInvalidParams, "invalid params: " + made.error().message());
      }
      return replyToolError(route, id, made.error().message());  // the tool's failure, or an escaped exception
    }
    if (!made.value()) return replyToolError(route, id, "Internal server error");
  }
  // The result is written as it goes out, so a large one is never whole in memory; it is measured
  // first, in the same way, so that one over the reply cap is refused before any of it leaves.
  const tools::Output& output = *made.value();
  std::optional<std::size_t> over;
  Status wrote = recovery.Recover([&]() -> Status {
    over = sendWithinCap(route, ReplyKind::Result, [&](json::Writer& w) {
      jsonrpc::BeginResult(w.buffer(), id, prof.leaveOutNullID);
      writeResult(output, w);
      jsonrpc::EndResult(w.buffer());
    });
    return {};
  });
  if (over) {
    logger.Warn("reply over the size limit",
                {{"size", static_cast<std::int64_t>(*over)}, {"limit", static_cast<std::int64_t>(prof.maxReplyBytes)}});
    if (!prof.structuredResults) {
      return replyError(route, id, jsonrpc::kInternalError, "failed to call tool: " + overReplyLimit(*over));
    }
    return replyToolError(route, id, overReplyLimit(*over));
  }
  // Failed before anything went out: the client still gets an answer.
  if (!wrote.ok() && !route.replies->Broken()) {
    if (!prof.structuredResults) {
      return replyError(route, id, jsonrpc::kInternalError, Wrap("failed to call tool", wrote.error()).message());
    }
    replyToolError(route, id, wrote.error().message());
  }
}

void Core::writeResult(const tools::Output& out, json::Writer& w) const {
  if (!prof.structuredResults) {
    // The content alone: text items as they are, anything else as null.
    w.Raw(R"({"content":[)");
    if (out.textFromRecord) {
      w.Raw(R"({"type":"text","text":)");
      // A record that cannot be written (a NaN reading) leaves the text empty.
      if (out.record && out.record->Writable()) {
        out.record->WriteAsString(w);
      } else {
        w.String("");
      }
      w.Raw('}');
    } else {
      bool first = true;
      for (const types::TextContent& item : out.content) {
        if (!first) w.Raw(',');
        first = false;
        if (item.Type != "text") {
          w.Raw("null");
          continue;
        }
        w.Raw(R"({"type":"text","text":)");
        w.String(item.Text);
        w.Raw('}');
      }
    }
    w.Raw("]}");
    return;
  }
  // Checked before the record is written because the reply may already be on its way by then: a
  // record that cannot be written gets no structured content and an empty text.
  if (out.textFromRecord) {
    if (!out.record || !out.record->Writable()) {
      w.Raw(resultHead);
      w.Raw(R"("content":[{"type":"text","text":""}]})");
      return;
    }
    w.Raw(resultHead);
    w.Raw(R"("content":[{"type":"text","text":)");
    out.record->WriteAsString(w);
    w.Raw(R"(}],"structuredContent":)");
    out.record->Write(w);
    w.Raw('}');
    return;
  }
  w.Raw(resultHead);
  w.Raw(R"("content":)");
  json::writeValue(w, out.content);  // text items only: cannot fail
  if (out.isError) {
    w.Raw(R"(,"isError":true})");
    return;
  }
  if (out.record && out.record->Writable()) {
    w.Raw(R"(,"structuredContent":)");
    out.record->Write(w);
  }
  w.Raw('}');
}

void Core::replyToolError(ReplyRoute& route, const jsonrpc::ID& id, std::string_view message) const {
  deliver(route, id, ReplyKind::Result, [&](json::Writer& w) {
    jsonrpc::BeginResult(w.buffer(), id, prof.leaveOutNullID);
    writeToolError(w, resultHead, message);
    jsonrpc::EndResult(w.buffer());
  });
}

}  // namespace harborvault::mcp
