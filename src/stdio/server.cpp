#include "stdio/server.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "mcp/modern.hpp"
#include "stdio/line_framing.hpp"
#include "util/worker_pool.hpp"

namespace harborvault::stdio {

namespace {

// The core's replies onto the framing's output, remembering the first write failure that was
// not the client leaving.
class LineSink final : public mcp::ReplySink {
 public:
  explicit LineSink(LineFraming& framing) : framing(framing) {}

  Status Send(mcp::ReplyKind, std::size_t, const std::function<void(json::Writer&)>& fill) override {
    Status st = framing.WriteMessage(fill);
    if (!st.ok() && !framing.PeerGone()) {
      std::lock_guard lock(mu);
      if (!failure) failure = st.error();
    }
    return st;
  }
  bool Broken() const override { return framing.OutputFailed(); }
  // A line of its own, under the output's lock like every reply, so it never splits one.
  bool Notify(std::string message) override { return framing.Write(message).ok() && !framing.OutputFailed(); }

  // A client that stopped reading has left: that ends the session like the end of its input.
  Status Outcome() {
    std::lock_guard lock(mu);
    if (failure) return *failure;
    return {};
  }

 private:
  LineFraming& framing;
  std::mutex mu;
  std::optional<Error> failure;
};

bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

}  // namespace

Server::Server(std::shared_ptr<const mcp::Core> core, ServingLimits limits) : core(std::move(core)), limits(limits) {
  Result<std::shared_ptr<const mcp::Core>> made =
      this->core->WithProfile(mcp::modern::ModernProfile(this->core->profile()));
  if (made.ok()) modern = std::move(made).value();
}

Status Server::Run(int inFd, int outFd, std::stop_token stop) {
  {
    std::lock_guard lock(mu);
    if (running) return Error("server is already running");
    running = true;
  }
  struct Release {
    Server* server;
    ~Release() {
      std::lock_guard lock(server->mu);
      server->running = false;
    }
  } release{this};

  // Shared with the calls still running: a call abandoned at shutdown may finish after Run has
  // returned, and its reply is then dropped by the closed output.
  auto framing = std::make_shared<LineFraming>(inFd, outFd, limits.maxMessageBytes);
  if (Status st = framing->Open(); !st.ok()) return st;
  auto sink = std::shared_ptr<LineSink>(new LineSink(*framing), [framing](LineSink* s) { delete s; });
  std::shared_ptr<util::WorkerPool> pool =
      util::NewWorkerPool(limits.maxConcurrentCalls, std::chrono::seconds(30), limits.maxQueuedCalls);
  // The process is one client: its log events go out as lines of their own, like its replies.
  auto client = std::make_shared<mcp::Client>([sink](std::string message) { return sink->Notify(std::move(message)); });
  auto route = std::make_shared<mcp::ReplyRoute>(sink, pool, client);
  std::stop_callback onStop(stop, [c = framing.get()] { c->Wake(); });

  auto shutdown = [&](std::chrono::milliseconds grace) {
    if (grace.count() > 0) pool->WaitIdle(std::chrono::steady_clock::now() + grace);
    framing->CloseOutput();
    pool->Stop();
  };

  mcp::modern::Era era = modern ? mcp::modern::Era::Undecided : mcp::modern::Era::Legacy;
  auto handle = [&](std::string_view text) {
    // Read by the side's own rules before the revision is known: strict JSON-RPC on this side, as the
    // newer revision reads it too.
    Result<mcp::jsonrpc::Message> m = core->Read(text);
    if (!m.ok()) return core->AnswerParseError(m.error().message(), *route);
    era = mcp::modern::Settle(era, m.value());
    (era == mcp::modern::Era::Modern ? modern : core)->Handle(std::move(m).value(), route);
  };

  std::string_view line;
  Error readError("");
  for (;;) {
    switch (framing->ReadLine(line, &readError)) {
      case LineFraming::ReadStatus::Line:
        if (!blank(line)) handle(line);
        break;
      case LineFraming::ReadStatus::TooLong:
        core->AnswerParseError("message longer than " + std::to_string(limits.maxMessageBytes) + " bytes", *route);
        break;
      case LineFraming::ReadStatus::EndOfInput:
        shutdown(framing->OutputFailed() ? std::chrono::milliseconds(0) : limits.shutdownGrace);
        return sink->Outcome();
      case LineFraming::ReadStatus::Woken:
        // Stopped (a signal): the calls in flight still get their grace. Woken by a failed
        // output: nobody can read their answers.
        shutdown(framing->OutputFailed() ? std::chrono::milliseconds(0) : limits.shutdownGrace);
        return sink->Outcome();
      case LineFraming::ReadStatus::Failed:
        shutdown(std::chrono::milliseconds(0));
        return readError;
    }
  }
}

}  // namespace harborvault::stdio
