#include "mcp/server.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "mcp/jsonrpc.hpp"
#include "mcp/schema_check.hpp"
#include "mcp/stdio_connection.hpp"
#include "util/recovery.hpp"
#include "util/strings.hpp"

namespace harborvault::mcp {

namespace {

// Deeper nesting has no meaning in MCP and would only cost stack in the recursive walks.
constexpr std::size_t kMaxJSONDepth = 1000;

// Threads for tool calls, started on demand up to a limit and kept for the rest of the session,
// so a burst of small calls does not pay for a thread each.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  explicit WorkerPool(std::size_t maxThreads) : maxThreads(std::max<std::size_t>(maxThreads, 1)) {}

  void Submit(std::function<void()> job) {
    std::lock_guard lock(mu);
    if (stopping) return;
    queue.push_back(std::move(job));
    // More queued jobs than waiting threads: a waiter that was notified but has not woken yet is
    // still counted as idle, so comparing with the queue keeps a second call from waiting behind
    // a slow first one.
    if (queue.size() > idle && threads.size() < maxThreads) {
      busy.push_back(0);
      threads.emplace_back([self = shared_from_this(), index = threads.size()] { self->work(index); });
    } else {
      wake.notify_one();
    }
  }

  // True when nothing is queued or running before the deadline.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu);
    return allDone.wait_until(lock, deadline, [&] { return running == 0 && queue.empty(); });
  }

  // Drops queued jobs; idle threads are joined, threads inside a job are left to finish it alone
  // (they hold the pool) because a tool call cannot be interrupted.
  void Stop() {
    std::vector<std::thread> all;
    std::vector<char> wasBusy;
    {
      std::lock_guard lock(mu);
      stopping = true;
      queue.clear();
      all.swap(threads);
      wasBusy = busy;
    }
    wake.notify_all();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (wasBusy[i]) {
        all[i].detach();
      } else {
        all[i].join();
      }
    }
  }

 private:
  void work(std::size_t index) {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      --idle;
      if (stopping) return;
      std::function<void()> job = std::move(queue.front());
      queue.pop_front();
      busy[index] = 1;
      ++running;
      lock.unlock();
      job();
      job = nullptr;  // the job's captures go before the next wait
      lock.lock();
      busy[index] = 0;
      --running;
      if (running == 0 && queue.empty()) allDone.notify_all();
    }
  }

  const std::size_t maxThreads;
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable allDone;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  std::vector<char> busy;  // per thread index: inside a job
  std::size_t idle = 0;
  std::size_t running = 0;
  bool stopping = false;
};

}  // namespace

std::string_view NegotiateProtocolVersion(std::string_view requested) {
  for (std::string_view v : kProtocolVersions) {
    if (v == requested) return v;
  }
  return kProtocolVersions[0];
}

void WriteToolError(json::Writer& w, std::string_view message) {
  w.Raw(R"({"content":[{"type":"text","text":)");
  w.String(message);
  w.Raw(R"(}],"isError":true})");
}

struct Server::RegisteredTool {
  types::Tool descriptor;
  std::shared_ptr<const Schema> input;
  std::string listEntry;  // the tool's object in the tools/list answer
  ErasedToolHandler handler;
};

Server::Server(Implementation implementation, Logger logger, ServingLimits limits)
    : implementation(std::move(implementation)), logger(std::move(logger)), limits(limits) {}

Server::~Server() = default;

Status Server::addErasedTool(types::Tool descriptor, ErasedToolHandler handler) {
  const std::string name = descriptor.Name;  // a copy: the descriptor moves into the registration
  if (name.empty()) return Error("tool name must not be empty");
  auto refuse = [&](const std::string& why) { return Error("tool " + util::Quote(name) + ": " + why); };

  if (descriptor.InputSchema.Type != "object") {
    return refuse("input schema type must be \"object\", not " + util::Quote(descriptor.InputSchema.Type));
  }
  // Published unchanged, so its null members would reach clients, which refuse them.
  if (!descriptor.InputSchema.Properties) return refuse("input schema properties must not be null");
  if (!descriptor.InputSchema.Required) return refuse("input schema required list must not be null");
  Result<std::string> inputText = json::Marshal(descriptor.InputSchema);
  if (!inputText.ok()) return refuse("input schema cannot be written: " + inputText.error().message());
  Result<json::Value> inputValue = json::Parse(inputText.value());
  if (!inputValue.ok()) return refuse("input schema cannot be read back: " + inputValue.error().message());
  Result<std::shared_ptr<const Schema>> input = Schema::Compile(inputValue.value());
  if (!input.ok()) return refuse("invalid input schema: " + input.error().message());

  const json::Value& output = descriptor.OutputSchema;
  const json::Value* outputType = output.is_object() ? output.get_object().if_contains("type") : nullptr;
  if (outputType == nullptr || !outputType->is_string() || outputType->get_string() != "object") {
    return refuse("output schema must be an object schema");
  }
  if (Result<std::shared_ptr<const Schema>> checked = Schema::Compile(output); !checked.ok()) {
    return refuse("invalid output schema: " + checked.error().message());
  }
  if (!handler) return refuse("handler must not be empty");

  auto tool = std::make_shared<RegisteredTool>();
  {
    json::Writer w(tool->listEntry);
    w.Raw(R"({"name":)");
    w.String(name);
    w.Raw(R"(,"description":)");
    w.String(descriptor.Description);
    w.Raw(R"(,"inputSchema":)");
    w.Raw(inputText.value());
    w.Raw(R"(,"outputSchema":)");
    w.Any(output);
    w.Raw('}');
  }
  tool->input = std::move(input.value());
  tool->handler = std::move(handler);
  tool->descriptor = std::move(descriptor);

  std::lock_guard lock(mu);
  if (running) return refuse("tools cannot be added while the server runs");
  for (const auto& t : tools) {
    if (t->descriptor.Name == tool->descriptor.Name) return refuse("a tool of this name is already registered");
  }
  tools.push_back(std::move(tool));
  return {};
}

std::vector<types::Tool> Server::Tools() const {
  std::lock_guard lock(mu);
  std::vector<types::Tool> out;
  out.reserve(tools.size());
  for (const auto& t : tools) out.push_back(t->descriptor);
  return out;
}

// One client's serving state. Worker threads hold it, so a call abandoned at shutdown can still
// finish safely; its reply is then dropped by the closed output.
struct Server::Session : std::enable_shared_from_this<Server::Session> {
  struct InFlight {
    CallContext ctx;
    bool cancelled = false;  // guarded by callsMu
  };

  Session(int inFd, int outFd, const Implementation& implementation, Logger logger, const ServingLimits& limits,
          const std::vector<std::shared_ptr<const RegisteredTool>>& tools)
      : conn(inFd, outFd, limits.maxMessageBytes),
        pool(std::make_shared<WorkerPool>(limits.maxConcurrentCalls)),
        recovery(std::move(logger)),
        limits(limits) {
    json::Writer w(initializeTail);
    w.Raw(R"(,"capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":)");
    w.String(implementation.name);
    w.Raw(R"(,"version":)");
    w.String(implementation.version);
    w.Raw("}}");

    toolsList = R"({"tools":[)";
    for (std::size_t i = 0; i < tools.size(); ++i) {
      if (i > 0) toolsList += ',';
      toolsList += tools[i]->listEntry;
      byName.emplace(tools[i]->descriptor.Name, tools[i]);
    }
    toolsList += "]}";
  }

  Status Serve() {
    std::string_view line;
    Error readError("");
    for (;;) {
      switch (conn.ReadLine(line, &readError)) {
        case StdioConnection::ReadStatus::Line:
          handleLine(line);
          break;
        case StdioConnection::ReadStatus::TooLong:
          replyError(nullptr, jsonrpc::kParseError,
                     "Parse error: message longer than " + std::to_string(limits.maxMessageBytes) + " bytes");
          break;
        case StdioConnection::ReadStatus::EndOfInput:
          shutdown(conn.OutputFailed() ? std::chrono::milliseconds(0) : limits.shutdownGrace);
          return outcome();
        case StdioConnection::ReadStatus::Woken:
          shutdown(std::chrono::milliseconds(0));
          return outcome();
        case StdioConnection::ReadStatus::Failed:
          shutdown(std::chrono::milliseconds(0));
          return readError;
      }
    }
  }

  void Wake() { conn.Wake(); }
  Status Open() { return conn.Open(); }

 private:
  void shutdown(std::chrono::milliseconds grace) {
    if (grace.count() > 0) pool->WaitIdle(std::chrono::steady_clock::now() + grace);
    conn.CloseOutput();
    pool->Stop();
  }

  // A client that stopped reading has left: that ends the session like the end of its input.
  Status outcome() {
    std::lock_guard lock(errorMu);
    if (writeError) return *writeError;
    return {};
  }

  void send(std::string& message) { noteWriteFailure(conn.Write(message)); }

  void noteWriteFailure(const Status& st) {
    if (!st.ok() && !conn.PeerGone()) {
      std::lock_guard lock(errorMu);
      if (!writeError) writeError = st.error();
    }
  }

  void replyError(const json::Value& id, std::int64_t code, std::string_view message) {
    std::string out;
    jsonrpc::AppendError(out, id, code, message);
    send(out);
  }

  void replyResult(const json::Value& id, std::string_view result) {
    std::string out;
    jsonrpc::AppendResult(out, id, result);
    send(out);
  }

  void handleLine(std::string_view line) {
    if (std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; })) return;
    boost::system::error_code ec;
    boost::json::parse_options options;
    options.max_depth = kMaxJSONDepth;
    json::Value message = boost::json::parse(boost::json::string_view(line.data(), line.size()), ec, {}, options);
    if (ec) {
      replyError(nullptr, jsonrpc::kParseError, "Parse error: " + ec.message());
      return;
    }
    jsonrpc::Message m = jsonrpc::Classify(std::move(message));
    switch (m.kind) {
      case jsonrpc::Kind::Request:
        handleRequest(m);
        break;
      case jsonrpc::Kind::Notification:
        handleNotification(m);
        break;
      case jsonrpc::Kind::Response:
        break;  // this server sends no requests, so there is nothing to match it with
      case jsonrpc::Kind::Invalid:
        replyError(m.id, jsonrpc::kInvalidRequest, "Invalid Request: " + m.problem);
        break;
    }
  }

  void handleRequest(jsonrpc::Message& m) {
    if (m.method == "tools/call") return startCall(std::move(m.id), std::move(m.params));
    if (m.method == "ping") return replyResult(m.id, "{}");
    if (m.method == "tools/list") return replyResult(m.id, toolsList);
    if (m.method == "initialize") {
      const json::Value* requested =
          m.params.is_object() ? m.params.get_object().if_contains("protocolVersion") : nullptr;
      if (requested == nullptr || !requested->is_string()) {
        return replyError(m.id, jsonrpc::kInvalidParams, "invalid params: \"protocolVersion\" must be a string");
      }
      std::string out;
      jsonrpc::BeginResult(out, m.id);
      json::Writer w(out);
      w.Raw(R"({"protocolVersion":)");
      w.String(NegotiateProtocolVersion(std::string_view(requested->get_string())));
      w.Raw(initializeTail);
      jsonrpc::EndResult(out);
      return send(out);
    }
    replyError(m.id, jsonrpc::kMethodNotFound, "Method not found");
  }

  void handleNotification(jsonrpc::Message& m) {
    if (m.method != "notifications/cancelled" || !m.params.is_object()) return;
    const json::Value* requestID = m.params.get_object().if_contains("requestId");
    if (requestID == nullptr) return;
    std::lock_guard lock(callsMu);
    auto it = calls.find(jsonrpc::IDKey(*requestID));
    if (it == calls.end()) return;
    // The tools do not look at the token, so the call runs on; the client no longer waits for
    // its answer, which is therefore not sent.
    it->second->cancelled = true;
    it->second->ctx.Cancel();
  }

  void startCall(json::Value id, json::Value params) {
    if (!params.is_object()) {
      return replyError(id, jsonrpc::kInvalidParams, "invalid params: expected an object with the tool name");
    }
    boost::json::object& p = params.get_object();
    const json::Value* name = p.if_contains("name");
    if (name == nullptr || !name->is_string()) {
      return replyError(id, jsonrpc::kInvalidParams, "invalid params: \"name\" must be a string");
    }
    auto tool = byName.find(std::string(name->get_string()));
    if (tool == byName.end()) {
      return replyError(id, jsonrpc::kInvalidParams,
                        "invalid params: unknown tool " + util::Quote(std::string_view(name->get_string())));
    }
    json::Value arguments;
    if (json::Value* a = p.if_contains("arguments")) arguments = std::move(*a);

    auto call = std::make_shared<InFlight>();
    std::string key = jsonrpc::IDKey(id);
    {
      std::lock_guard lock(callsMu);
      calls[key] = call;
    }
    pool->Submit([self = shared_from_this(), tool = tool->second, call, key = std::move(key), id = std::move(id),
                  arguments = std::move(arguments)]() mutable {
      self->runCall(*tool, *call, key, std::move(id), std::move(arguments));
    });
  }

  bool isCancelled(const InFlight& call) {
    std::lock_guard lock(callsMu);
    return call.cancelled;
  }

  // Forgets a finished (or skipped) call; true when the client cancelled it meanwhile.
  bool finishCall(const InFlight& call, const std::string& key) {
    std::lock_guard lock(callsMu);
    auto it = calls.find(key);
    if (it != calls.end() && it->second.get() == &call) calls.erase(it);
    return call.cancelled;
  }

  void runCall(const RegisteredTool& tool, const InFlight& call, const std::string& key, json::Value id,
               json::Value arguments) {
    // Cancelled while it waited for a worker: nobody wants its result, so it does not start.
    if (isCancelled(call)) {
      finishCall(call, key);
      return;
    }
    CallToolRequest request{std::move(id), tool.descriptor.Name, std::move(arguments)};
    if (Status st = tool.input->PrepareArguments(request.arguments); !st.ok()) {
      if (finishCall(call, key)) return;
      return replyError(request.id, jsonrpc::kInvalidParams, "invalid params: " + st.error().message());
    }
    ResultWriter result;
    std::optional<Error> undecodable;
    Status ran = recovery.Recover([&]() -> Status {
      Result<ResultWriter> made = tool.handler(call.ctx, request);
      if (made.ok()) {
        result = std::move(made).value();
      } else {
        undecodable = made.error();
      }
      return {};
    });
    if (finishCall(call, key)) return;
    if (undecodable) {
      return replyError(request.id, jsonrpc::kInvalidParams, "invalid params: " + undecodable->message());
    }
    if (!ran.ok()) {  // an exception escaped the handler: the client gets an error result, not a crash
      return replyToolError(request.id, ran.error().message());
    }
    // The result is written as it goes out, so a large one is never whole in memory.
    Status sent;
    Status wrote = recovery.Recover([&]() -> Status {
      sent = conn.WriteMessage([&](json::Writer& w) {
        jsonrpc::BeginResult(w.buffer(), request.id);
        result(w);
        jsonrpc::EndResult(w.buffer());
      });
      return {};
    });
    if (!wrote.ok()) {
      // Failed before anything went out: the client still gets an answer.
      if (!conn.OutputFailed()) replyToolError(request.id, wrote.error().message());
      return;
    }
    noteWriteFailure(sent);
  }

  void replyToolError(const json::Value& id, std::string_view message) {
    std::string out;
    jsonrpc::BeginResult(out, id);
    json::Writer w(out);
    WriteToolError(w, message);
    jsonrpc::EndResult(out);
    send(out);
  }

  StdioConnection conn;
  std::shared_ptr<WorkerPool> pool;
  RecoveryHandler recovery;
  const ServingLimits limits;
  std::string initializeTail;  // the initialize result after its protocolVersion
  std::string toolsList;       // the whole tools/list result
  std::unordered_map<std::string, std::shared_ptr<const RegisteredTool>> byName;

  std::mutex callsMu;
  std::unordered_map<std::string, std::shared_ptr<InFlight>> calls;  // by IDKey, while running

  std::mutex errorMu;
  std::optional<Error> writeError;
};

Status Server::Run(int inFd, int outFd, std::stop_token stop) {
  std::vector<std::shared_ptr<const RegisteredTool>> snapshot;
  {
    std::lock_guard lock(mu);
    if (running) return Error("server is already running");
    running = true;
    snapshot = tools;
  }
  struct Release {
    Server* server;
    ~Release() {
      std::lock_guard lock(server->mu);
      server->running = false;
    }
  } release{this};

  auto session = std::make_shared<Session>(inFd, outFd, implementation, logger, limits, snapshot);
  if (Status st = session->Open(); !st.ok()) return st;
  std::stop_callback onStop(stop, [s = session.get()] { s->Wake(); });
  return session->Serve();
}

}  // namespace harborvault::mcp
