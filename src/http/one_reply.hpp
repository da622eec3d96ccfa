// The sink of one request's reply on the network side, kept as text until the transport decides how
// it goes out, optionally bound to a request stream of an event log. Inside the MCP endpoint;
// apart from it only for the tests of that binding.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/event_log.hpp"
#include "http/mcp_handler.hpp"
#include "mcp/reply_route.hpp"

namespace harborvault::http {

struct McpMessageHandler::Reply {
  std::optional<std::string> text;  // none: the core had nothing to say
  bool isError = false;
};

// The core's one reply to a message, kept as text: the transport decides how it goes out. A tool
// call on the call pool replies from its worker after the request's thread has moved on; whoever
// comes second, the reply or the continuation (When), runs the continuation. Bound to a request
// stream of an event log, its notifications become events of that stream at once, and so does
// the reply once the request has gone on as a stream (GoOnAsStream).
class McpMessageHandler::OneReply final : public mcp::ReplySink {
 public:
  using Then = std::function<void(Reply)>;

  ~OneReply() override {
    // Never replied: the call was dropped unrun (the pool stopped). The waiting answer still comes,
    // and a stream waiting for the reply ends without it.
    if (!done && then) then(Reply{});
    if (!done && streaming) log->Complete(stream);
  }

  // Where a reply that is not bound to a stream of a log puts the request's notifications.
  using Notifier = std::function<bool(std::string)>;

  OneReply() = default;
  OneReply(std::shared_ptr<EventLog> log, std::uint64_t stream) : log(std::move(log)), stream(stream) {}
  explicit OneReply(Notifier notifier) : notifier(std::move(notifier)) {}

  Status Send(mcp::ReplyKind k, std::size_t size, const std::function<void(json::Writer&)>& fill) override {
    // Allocated once at its measured size, so that it becomes the response body as it is.
    std::string out;
    out.reserve(size);
    json::Writer w(out, json::Writer::Presized{});
    fill(w);
    Then run;
    bool toStream = false;
    {
      std::lock_guard lock(mu);
      done = true;
      toStream = streaming;
      if (!toStream) {
        reply = Reply{std::move(out), k == mcp::ReplyKind::Error};
        run = std::move(then);
      }
    }
    if (toStream) {
      log->Append(stream, out, true);
    } else if (run) {
      run(std::move(reply));
    }
    return {};
  }

  bool Notify(std::string message) override {
    if (notifier) return notifier(std::move(message));
    if (!log) return false;
    return log->Append(stream, message).has_value();
  }

  // The reply if it is here already (and did not go to the stream).
  std::optional<Reply> Ready() {
    std::lock_guard lock(mu);
    if (!done || streaming) return std::nullopt;
    return std::move(reply);
  }

  // For a bound reply that has not come yet: from now on it goes to the stream. False when it is
  // here already (Ready gives it).
  bool GoOnAsStream() {
    std::lock_guard lock(mu);
    if (done) return false;
    streaming = true;
    return true;
  }

  void When(Then t) {
    {
      std::lock_guard lock(mu);
      if (!done) {
        then = std::move(t);
        return;
      }
    }
    t(std::move(reply));
  }

 private:
  const std::shared_ptr<EventLog> log;  // none: not bound to a stream
  const std::uint64_t stream = 0;
  const Notifier notifier;  // none: notifications go to the log's stream, or nowhere
  std::mutex mu;
  Reply reply;             // guarded by mu
  bool done = false;       // guarded by mu
  bool streaming = false;  // guarded by mu
  Then then;               // guarded by mu
};

}  // namespace harborvault::http
