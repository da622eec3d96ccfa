/*
 * Prepares the tools, turns the options into transport settings, runs the chosen transport and
 * hands its final Status to the waiting main flow. PrepareTools comes first, because its rows and
 * core travel in the TransportTaskInput that StartTransportTask moves onto a detached thread.
 * There RunTransport configures one server and starts it, and what it returns goes through the
 * ErrorQueue, the meeting point of the two threads.
 */
#include "app/transport_task.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

#include "app/tool_choice.hpp"
#include "http/endpoint.hpp"
#include "http/sse_routes.hpp"
#include "stdio/server.hpp"
#include "tools/table.hpp"

namespace harborvault::app {

// The counter starts at 0, so the descriptor is not readable until Put writes to it. Close-on-exec
// keeps it out of programs the process executes.
ErrorQueue::ErrorQueue() : eventFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ErrorQueue::~ErrorQueue() {
  if (eventFd >= 0) ::close(eventFd);
}

void ErrorQueue::Put(Status status) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (value) return;  // full: the task sends once, so this cannot happen
    value = std::move(status);
  }
  // Written only after the value is stored, so a waiter woken by the descriptor finds the Status
  // there. The lock is already released, so the woken thread need not wait for this one.
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(eventFd, &one, sizeof one);
}

// Returns nothing when no Status is waiting, without blocking for one. The event counter is not
// read here, so Fd() stays readable after the Status has been taken.
std::optional<Status> ErrorQueue::TryTake() {
  std::lock_guard<std::mutex> lock(mu);
  std::optional<Status> out = std::move(value);
  // Moving from an optional leaves it engaged; without the reset a second take would return the
  // moved-from Status instead of nothing.
  value.reset();
  return out;
}

Result<PreparedTools> PrepareTools(sandbox::Service& service, const Logger& logger, const std::string& reportedVersion,
                                   const Options& options) {
  Result<std::vector<tools::Tool>> chosen = ChooseTools(tools::Table(service), options);
  if (!chosen.ok()) return chosen.error();
  // Held through a shared pointer to const, so copies of PreparedTools share one table that none
  // of them can alter.
  auto rows = std::make_shared<const std::vector<tools::Tool>>(std::move(chosen).value());
  mcp::Profile profile = mcp::StdioProfile(reportedVersion);
  // The option is at least 1, so the conversion to an unsigned size cannot wrap.
  profile.maxReplyBytes = static_cast<std::size_t>(options.maxReplyBytes);
  Result<std::shared_ptr<const mcp::Core>> core = mcp::Core::New(*rows, std::move(profile), logger);
  if (!core.ok()) return core.error();
  logger.Info("MCP tools registered successfully");
  std::vector<std::string> names;
  names.reserve(rows->size());
  for (const tools::Tool& t : *rows) names.push_back(t.name);
  logger.Info("tools enabled", {{"count", names.size()}, {"tools", names}});
  // Allowed, since a server may be started only to be probed, but worth a word: every client will
  // find an empty tool list.
  if (names.empty()) logger.Warn("no tools enabled: clients see an empty tool list");
  return PreparedTools{std::move(rows), std::move(core).value()};
}

// The options name the host, port, origins and the HTTP endpoint's session and stream settings;
// everything else keeps its default.
types::HTTPConfig HTTPConfigFrom(const Options& options) {
  types::HTTPConfig c = types::DefaultHTTPConfig();
  c.Host = options.httpHost;
  c.Port = options.httpPort;
  c.AllowedOrigins = SplitOrigins(options.allowedOrigins);
  c.EnableSessionManagement = options.SessionManagementEnabled();
  c.SessionTimeout = options.httpSessionTimeout;
  c.EnableSSE = options.SSEEnabled();
  c.SSEHeartbeatInterval = options.httpSSEHeartbeat;
  c.ReadTimeout = options.httpReadTimeout;
  c.WriteTimeout = options.httpWriteTimeout;
  c.IdleTimeout = options.httpIdleTimeout;
  // A rate of 0 leaves the default record's rate settings untouched. With 120, the limit is
  // switched on at 120 requests per window.
  if (options.rateLimit > 0) {
    c.EnableRateLimit = true;
    c.RateLimitRequests = options.rateLimit;
    c.RateLimitWindow = types::kRateLimitWindowSeconds;
  }
  return c;
}

// Takes host, port, origins and rate limit from the options. The session, heartbeat and timeout
// options go into the HTTP record only; the origins list and the rate are shared by both.
types::SSEConfig SSEConfigFrom(const Options& options) {
  types::SSEConfig c = types::DefaultSSEConfig();
  c.Host = options.sseHost;
  c.Port = options.ssePort;
  c.AllowedOrigins = SplitOrigins(options.allowedOrigins);
  if (options.rateLimit > 0) {
    c.EnableRateLimit = true;
    c.RateLimitRequests = options.rateLimit;
    c.RateLimitWindow = types::kRateLimitWindowSeconds;
  }
  return c;
}

namespace {

// With an empty token UseAuthToken is not called, and the default Status lets the start-up go on.
Status useToken(http::TransportServer& server, const std::string& token) {
  return token.empty() ? Status{} : server.UseAuthToken(token);
}

// The command line's bounds on a network transport, and its stop: streams end, calls get the grace.
void useBounds(http::TransportServer& server, const Options& options) {
  server.SetMaxBodyBytes(static_cast<std::uint64_t>(options.httpMaxBodyBytes));
  // The running-call limit is an option, but the queue length is a fixed constant, the same one
  // the stdio branch uses.
  server.SetCallLimits(static_cast<std::size_t>(options.maxConcurrentCalls),
                       static_cast<std::size_t>(types::kDefaultCallQueue));
  server.SetTrustProxyHeaders(options.trustProxyHeaders);
  server.SetStopGrace(std::chrono::seconds(options.shutdownGrace));
}

}  // namespace

Status RunTransport(const TransportTaskInput& in) {
  const std::string& name = in.options.transport;
  if (name == "sse") {
    // The order is tools, token, bounds, then Start, so the server has its full configuration
    // before it runs. A failure in creating it, or in the tools or token step, returns early and
    // becomes the task's outcome.
    auto server = http::NewSSETransportServer(SSEConfigFrom(in.options), in.logger);
    if (!server.ok()) return Wrap("failed to create SSE transport server", server.error());
    if (Status st = server.value()->UseTools(*in.tools.rows, static_cast<std::size_t>(in.options.maxReplyBytes));
        !st.ok()) {
      return st;
    }
    if (Status st = useToken(*server.value(), in.authToken); !st.ok()) return st;
    useBounds(*server.value(), in.options);
    return server.value()->Start(in.stop);
  }
  if (name == "http") {
    types::HTTPConfig config = HTTPConfigFrom(in.options);
    // Logged before the record is moved into the server, since its fields may not be relied on
    // afterwards.
    in.logger.Info("HTTP transport configuration", {{"session_management", config.EnableSessionManagement},
                                                    {"session_timeout", config.SessionTimeout},
                                                    {"sse_enabled", config.EnableSSE},
                                                    {"sse_heartbeat", config.SSEHeartbeatInterval}});
    auto server = http::NewHTTPTransportServer(std::move(config), in.logger);
    if (!server.ok()) return Wrap("failed to create HTTP transport server", server.error());
    // Read back from the stdio core's profile, so both transports are given the version passed to
    // PrepareTools.
    server.value()->UseServerVersion(in.tools.stdioCore->profile().serverVersion);
    if (Status st = server.value()->UseTools(*in.tools.rows, static_cast<std::size_t>(in.options.maxReplyBytes));
        !st.ok()) {
      return st;
    }
    if (Status st = useToken(*server.value(), in.authToken); !st.ok()) return st;
    useBounds(*server.value(), in.options);
    return server.value()->Start(in.stop);
  }
  in.logger.Info("using stdio transport");
  // Only the grace and call limits apply here; the reply size was already set in the core's
  // profile by PrepareTools.
  stdio::ServingLimits limits;
  limits.shutdownGrace = std::chrono::seconds(in.options.shutdownGrace);
  limits.maxConcurrentCalls = static_cast<std::size_t>(in.options.maxConcurrentCalls);
  limits.maxQueuedCalls = static_cast<std::size_t>(types::kDefaultCallQueue);
  stdio::Server server(in.tools.stdioCore, limits);
  return server.Run(STDIN_FILENO, STDOUT_FILENO, in.stop);
}

void StartTransportTask(TransportTaskInput input, std::shared_ptr<ErrorQueue> errors) {
  // The thread owns the input, including its reference to the sandbox service, and a share of the
  // queue, so both outlive the caller's scope.
  std::thread([input = std::move(input), errors]() mutable { errors->Put(RunTransport(input)); }).detach();
}

}  // namespace harborvault::app
