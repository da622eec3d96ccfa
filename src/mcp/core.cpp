#include "mcp/core.hpp"

#include <utility>

#include "mcp/modern.hpp"
#include "tools/schemas.hpp"
#include "types/mcp.hpp"
#include "util/strings.hpp"

namespace harborvault::mcp {

namespace {

// Deeper nesting has no meaning in MCP and would only cost stack in the recursive walks.
constexpr std::size_t kMaxJSONDepth = 1000;

// The loose reader turns every number of an untyped value into a double; params taken out of the
// parsed document keep that rule without a deep copy.
void numbersToDoubles(json::Value& v) {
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

// The last member whose key matches key in any letter case, taken out of obj (null left behind).
std::optional<json::Value> takeFolded(boost::json::object& obj, std::string_view key) {
  std::optional<json::Value> taken;
  for (auto& kv : obj) {
    if (json::equalFoldASCII(kv.key(), key)) {
      taken = std::move(kv.value());
      kv.value() = nullptr;
    }
  }
  return taken;
}

// Last in each tool's entry, so that everything a client read before is where it was. Every hint
// is written even when false: the protocol's defaults for an absent hint assume the worst (a
// destructive, open-world tool), and a host should not have to know them.
void writeAnnotations(json::Writer& w, const tools::Annotations& a) {
  w.Raw(R"(,"annotations":{"title":)");
  w.String(a.title);
  w.Raw(R"(,"readOnlyHint":)");
  w.Bool(a.readOnlyHint);
  w.Raw(R"(,"destructiveHint":)");
  w.Bool(a.destructiveHint);
  w.Raw(R"(,"idempotentHint":)");
  w.Bool(a.idempotentHint);
  w.Raw(R"(,"openWorldHint":)");
  w.Bool(a.openWorldHint);
  w.Raw('}');
}

}  // namespace

std::string_view NegotiateProtocolVersion(std::string_view requested) {
  for (std::string_view v : kProtocolVersions) {
    if (v == requested) return v;
  }
  return kFallbackProtocolVersion;
}

Profile StdioProfile(std::string serverVersion) {
  Profile p;
  p.reading = Profile::Reading::Strict;
  p.serverVersion = std::move(serverVersion);
  p.reportListChanged = true;
  p.description = &tools::Tool::stdioDescription;
  p.listOutputSchemas = true;
  p.checkArguments = true;
  p.structuredResults = true;
  return p;
}

Profile NetworkProfile() {
  Profile p;
  p.reading = Profile::Reading::Loose;
  p.leaveOutNullID = true;
  p.detailsAsData = true;
  p.serverVersion = "1.0.1";
  p.description = &tools::Tool::networkDescription;
  p.compactOnRequest = true;
  p.logListing = true;
  p.callTimeout = std::chrono::seconds(300);
  return p;
}

Core::Core(Profile profile, Logger logger) : prof(std::move(profile)), logger(logger), recovery(logger) {}

Result<std::shared_ptr<const Core>> Core::New(std::vector<tools::Tool> tools, Profile profile, Logger logger) {
  std::shared_ptr<Core> core(new Core(std::move(profile), std::move(logger)));
  const Profile& p = core->prof;
  core->resultHead = "{";
  if (p.modern) {
    json::Writer w(core->resultHead);
    w.Raw(R"("resultType":"complete","_meta":{)");
    w.String(modern::kServerInfoKey);
    w.Raw(R"(:{"name":)");
    w.String(p.serverName);
    w.Raw(R"(,"version":)");
    w.String(p.serverVersion);
    w.Raw("}},");
  }
  for (tools::Tool& tool : tools) {
    const std::string name = tool.name;
    if (name.empty()) return Error("tool name must not be empty");
    auto refuse = [&](const std::string& why) { return Error("tool " + util::Quote(name) + ": " + why); };
    if (!tool.handler) return refuse("handler must not be empty");
    if (core->byName.count(name) != 0) return refuse("a tool of this name is already registered");

    auto s = std::make_shared<Served>();
    Result<std::string> inputText = json::Marshal(tool.inputSchema);
    if (!inputText.ok()) return refuse("input schema cannot be written: " + inputText.error().message());
    if (p.checkArguments) {
      const types::JSONSchema& in = tool.inputSchema;
      if (in.Type != "object") return refuse("input schema type must be \"object\", not " + util::Quote(in.Type));
      // Published unchanged, so its null members would reach clients, which refuse them.
      if (!in.Properties) return refuse("input schema properties must not be null");
      if (!in.Required) return refuse("input schema required list must not be null");
      Result<json::Value> inputValue = json::Parse(inputText.value());
      if (!inputValue.ok()) return refuse("input schema cannot be read back: " + inputValue.error().message());
      Result<std::shared_ptr<const Schema>> input = Schema::Compile(inputValue.value());
      if (!input.ok()) return refuse("invalid input schema: " + input.error().message());
      s->input = std::move(input.value());
    }
    if (p.listOutputSchemas) {
      const json::Value& output = tool.outputSchema;
      const json::Value* type = output.is_object() ? output.get_object().if_contains("type") : nullptr;
      if (type == nullptr || !type->is_string() || type->get_string() != "object") {
        return refuse("output schema must be an object schema");
      }
      if (Result<std::shared_ptr<const Schema>> checked = Schema::Compile(output); !checked.ok()) {
        return refuse("invalid output schema: " + checked.error().message());
      }
    }

    // Both listings are written once: tools/list is asked often and the table never changes.
    for (bool compact : {false, true}) {
      std::string& out = compact ? core->compactListing : core->listing;
      out += core->served.empty() ? R"({"tools":[)" : ",";
      json::Writer w(out);
      w.Raw(R"({"name":)");
      w.String(name);
      w.Raw(R"(,"description":)");
      w.String(tool.*(p.description));
      w.Raw(R"(,"inputSchema":)");
      if (!compact) {
        w.Raw(inputText.value());
      } else if (Status st = json::MarshalTo(out, tools::SimplifySchema(tool.inputSchema)); !st.ok()) {
        w.Raw("null");  // schemas hold no numbers that cannot be written
      }
      if (p.listOutputSchemas) {
        w.Raw(R"(,"outputSchema":)");
        w.Any(tool.outputSchema);
      }
      writeAnnotations(w, tool.annotations);
      w.Raw('}');
    }
    s->tool = std::move(tool);
    core->byName.emplace(name, s);
    core->served.push_back(std::move(s));
  }
  for (std::string* out : {&core->listing, &core->compactListing}) {
    if (core->served.empty()) *out = R"({"tools":[)";
    *out += "]";
    // The table never changes while the process runs and is the same for every caller.
    if (p.modern) *out += R"(,"ttlMs":)" + std::to_string(modern::kListTTLMillis) + R"(,"cacheScope":"public")";
    *out += "}";
  }
  return std::shared_ptr<const Core>(std::move(core));
}

Result<std::shared_ptr<const Core>> Core::WithProfile(Profile profile) const {
  std::vector<tools::Tool> tools;
  tools.reserve(served.size());
  for (const auto& s : served) tools.push_back(s->tool);
  return New(std::move(tools), std::move(profile), logger);
}

std::vector<std::string> Core::ToolNames() const {
  std::vector<std::string> names;
  names.reserve(served.size());
  for (const auto& s : served) names.push_back(s->tool.name);
  return names;
}

Result<jsonrpc::Message> Core::Read(std::string_view text) const {
  if (prof.reading == Profile::Reading::Strict) {
    boost::system::error_code ec;
    boost::json::parse_options options;
    options.max_depth = kMaxJSONDepth;
    json::Value message = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, {}, options);
    if (ec) return Error(ec.message());
    jsonrpc::Message m = jsonrpc::Classify(std::move(message));
    jsonrpc::KeepNumberText(m.id, text, false);
    return m;
  }

  // The body goes as soon as it is parsed and params are moved out of the document rather than
  // copied: a create_file may carry a hundred megabytes of content.
  Result<json::Value> dom = json::Parse(text);
  if (!dom.ok()) return dom.error();
  std::optional<json::Value> params;
  if (dom->is_object()) params = takeFolded(dom->get_object(), "params");
  types::MCPRequest req;
  if (Status st = json::FromValue(dom.value(), req); !st.ok()) return st.error();
  jsonrpc::Message m;
  m.kind = jsonrpc::Kind::Request;
  m.id.value = std::move(req.ID);
  jsonrpc::KeepNumberText(m.id, text, true);
  m.method = std::move(req.Method);
  if (params) {
    numbersToDoubles(*params);
    m.params = std::move(*params);
  }
  return m;
}

void Core::Handle(std::string_view text, const std::shared_ptr<ReplyRoute>& route) const {
  Result<jsonrpc::Message> m = Read(text);
  if (!m.ok()) return AnswerParseError(m.error().message(), *route);
  Handle(std::move(m).value(), route);
}

void Core::AnswerParseError(std::string_view detail, ReplyRoute& route) const {
  if (prof.detailsAsData) return replyError(route, {}, jsonrpc::kParseError, "Parse error", json::Value(detail));
  replyError(route, {}, jsonrpc::kParseError, "Parse error: " + std::string(detail));
}

void Core::Handle(jsonrpc::Message m, const std::shared_ptr<ReplyRoute>& route) const {
  switch (m.kind) {
    case jsonrpc::Kind::Request:
      return handleRequest(m, route);
    case jsonrpc::Kind::Notification:
      return handleNotification(m, *route);
    case jsonrpc::Kind::Response:
      return;  // this server sends no requests, so there is nothing to match it with
    case jsonrpc::Kind::Invalid:
      return replyError(*route, m.id, jsonrpc::kInvalidRequest, "Invalid Request: " + m.problem);
  }
}

void Core::handleRequest(jsonrpc::Message& m, const std::shared_ptr<ReplyRoute>& route) const {
  if (prof.modern) return handleModernRequest(m, route);
  if (m.method == "tools/call") return callTool(std::move(m.id), std::move(m.params), route);
  if (m.method == "ping") return replyResult(*route, m.id, "{}");
  if (m.method == "tools/list") return listTools(m.id, m.params, *route);
  if (m.method == "initialize") return initialize(m.id, m.params, *route);
  if (m.method == "logging/setLevel") return setLogLevel(m.id, m.params, *route);
  if (prof.detailsAsData) {
    return replyError(*route, m.id, jsonrpc::kMethodNotFound, "Method not found", json::Value(m.method));
  }
  replyError(*route, m.id, jsonrpc::kMethodNotFound, "Method not found");
}

void Core::handleModernRequest(jsonrpc::Message& m, const std::shared_ptr<ReplyRoute>& route) const {
  // Nothing about a modern request is inferred from its client's earlier messages: each one names
  // its version and the client's capabilities, and one that does not is refused whatever its method.
  if (std::optional<modern::Refusal> refused = modern::CheckMeta(m.params)) {
    return replyError(*route, m.id, refused->code, refused->message, refused->data);
  }
  if (m.method == "tools/call") return callTool(std::move(m.id), std::move(m.params), route);
  if (m.method == "tools/list") return listTools(m.id, m.params, *route);
  if (m.method == "server/discover") return discover(m.id, *route);
  // initialize, ping and logging/setLevel are not part of this revision.
  replyError(*route, m.id, jsonrpc::kMethodNotFound, "Method not found: " + m.method);
}

void Core::discover(const jsonrpc::ID& id, ReplyRoute& route) const {
  std::string out;
  json::Writer w(out);
  w.Raw(R"({"supportedVersions":)");
  w.Any(modern::SupportedVersions());
  w.Raw(R"(,"capabilities":{"tools":{}},"ttlMs":)");
  w.Int(modern::kListTTLMillis);
  w.Raw(R"(,"cacheScope":"public"})");
  replyResult(route, id, out);
}

void Core::handleNotification(jsonrpc::Message& m, ReplyRoute& route) const {
  if (m.method != "notifications/cancelled" || !m.params.is_object()) return;
  const json::Value* requestID = m.params.get_object().if_contains("requestId");
  if (requestID == nullptr) return;
  Client& client = *route.client;
  std::shared_ptr<Client::Call> call;
  {
    std::lock_guard lock(client.mu);
    auto it = client.calls.find(jsonrpc::IDKey(*requestID));
    if (it == client.calls.end()) return;
    // The client no longer waits for the answer, which is therefore not sent.
    it->second->cancelled = true;
    call = it->second;
  }
  // Outside the client's lock: the operation's wake-ups run here.
  call->ctx.Cancel();
}

void Core::setLogLevel(const jsonrpc::ID& id, const json::Value& params, ReplyRoute& route) const {
  const json::Value* level = nullptr;
  if (params.is_object()) {
    for (const auto& kv : params.get_object()) {
      // The network side reads member names in any letter case, as everywhere else.
      if (kv.key() == "level" || (prof.reading == Profile::Reading::Loose && json::equalFoldASCII(kv.key(), "level"))) {
        level = &kv.value();
      }
    }
  }
  std::optional<ClientLogLevel> wanted;
  if (level != nullptr && level->is_string()) wanted = ParseClientLogLevel(std::string_view(level->get_string()));
  if (!wanted) {
    return replyError(route, id, jsonrpc::kInvalidParams,
                      "invalid params: \"level\" must be one of debug, info, notice, warning, error, critical, "
                      "alert, emergency");
  }
  const std::shared_ptr<Client>& client = route.client;
  {
    std::lock_guard lock(client->mu);
    client->logLevel = *wanted;
    if (!client->logTap) {
      // Weak: the subscription belongs to the client and ends with it.
      client->logTap = logger.Subscribe(
          [weak = std::weak_ptr<Client>(client)](LogLevel l, std::string_view name, std::string_view event) {
            if (std::shared_ptr<Client> c = weak.lock()) c->forwardLog(l, name, event);
          });
    }
  }
  replyResult(route, id, "{}");
}

void Core::initialize(const jsonrpc::ID& id, const json::Value& params, ReplyRoute& route) const {
  std::string_view version = kFallbackProtocolVersion;
  if (prof.reading == Profile::Reading::Strict) {
    const json::Value* requested = params.is_object() ? params.get_object().if_contains("protocolVersion") : nullptr;
    if (requested == nullptr || !requested->is_string()) {
      return replyError(route, id, jsonrpc::kInvalidParams, "invalid params: \"protocolVersion\" must be a string");
    }
    version = NegotiateProtocolVersion(std::string_view(requested->get_string()));
  } else {
    // A malformed initialize still gets the default version.
    types::MCPInitializeRequest init;
    if (!params.is_null() && json::FromValue(params, init).ok())
      version = NegotiateProtocolVersion(init.ProtocolVersion);
  }
  {
    std::lock_guard lock(route.client->mu);
    route.client->protocolVersion = std::string(version);
  }
  std::string out;
  json::Writer w(out);
  w.Raw(R"({"protocolVersion":)");
  w.String(version);
  w.Raw(prof.reportListChanged ? R"(,"capabilities":{"tools":{"listChanged":false},"logging":{}},"serverInfo":{"name":)"
                               : R"(,"capabilities":{"tools":{},"logging":{}},"serverInfo":{"name":)");
  w.String(prof.serverName);
  w.Raw(R"(,"version":)");
  w.String(prof.serverVersion);
  w.Raw("}}");
  replyResult(route, id, out);
}

void Core::listTools(const jsonrpc::ID& id, const json::Value& params, ReplyRoute& route) const {
  bool compact = false;
  if (prof.compactOnRequest && !params.is_null()) {
    types::MCPToolsListRequest req;
    (void)json::FromValue(params, req);  // a malformed listing request lists all
    compact = req.Compact;
  }
  if (prof.logListing) {
    logger.Info("tools list request", {{"tool_count", served.size()}, {"compact", compact}});
  }
  replyResult(route, id, compact ? compactListing : listing);
}

std::optional<std::size_t> Core::sendWithinCap(ReplyRoute& route, ReplyKind kind, const Fill& fill) const {
  // Measured before anything goes out: once a piece of a reply has left it cannot be taken back,
  // and a client may drop the whole connection on a message larger than it accepts.
  std::size_t size = json::EncodedSize(fill);
  if (size > prof.maxReplyBytes) return size;
  (void)route.replies->Send(kind, size, fill);
  return std::nullopt;
}

std::string Core::overReplyLimit(std::size_t size) const {
  return "reply is " + std::to_string(size) + " bytes once encoded, over the reply limit of " +
         std::to_string(prof.maxReplyBytes) + " bytes; the server's -max-reply-bytes option sets the limit";
}

void Core::deliver(ReplyRoute& route, const jsonrpc::ID& id, ReplyKind kind, const Fill& fill) const {
  std::optional<std::size_t> over = sendWithinCap(route, kind, fill);
  if (!over) return;
  logger.Warn("reply over the size limit",
              {{"size", static_cast<std::int64_t>(*over)}, {"limit", static_cast<std::int64_t>(prof.maxReplyBytes)}});
  const std::string message = overReplyLimit(*over);
  auto refusal = [&](const jsonrpc::ID& to) {
    return [&, to](json::Writer& w) {
      jsonrpc::AppendError(w.buffer(), to, jsonrpc::kInternalError, message, nullptr, prof.leaveOutNullID);
    };
  };
  if (!sendWithinCap(route, ReplyKind::Error, refusal(id))) return;
  // An id too large to echo within the limit leaves the refusal without one; a limit set below even
  // that still gets this short refusal rather than silence, which would leave the client waiting.
  const Fill bare = refusal({});
  (void)route.replies->Send(ReplyKind::Error, json::EncodedSize(bare), bare);
}

void Core::replyResult(ReplyRoute& route, const jsonrpc::ID& id, std::string_view result) const {
  deliver(route, id, ReplyKind::Result, [&](json::Writer& w) {
    jsonrpc::BeginResult(w.buffer(), id, prof.leaveOutNullID);
    if (resultHead.size() == 1 || result.size() < 2) {
      w.Raw(result);
    } else if (result == "{}") {
      w.Raw(std::string_view(resultHead).substr(0, resultHead.size() - 1));
      w.Raw('}');
    } else {
      w.Raw(resultHead);
      w.Raw(result.substr(1));
    }
    jsonrpc::EndResult(w.buffer());
  });
}

void Core::replyError(ReplyRoute& route, const jsonrpc::ID& id, std::int64_t code, std::string_view message,
                      const json::Value& data) const {
  deliver(route, id, ReplyKind::Error,
          [&](json::Writer& w) { jsonrpc::AppendError(w.buffer(), id, code, message, data, prof.leaveOutNullID); });
}

}  // namespace harborvault::mcp
