// One client connection as the MCP core sees it: where its replies go, where its tool calls run,
// and the state the core keeps for it between messages. The transport creates it and hands it to
// every Handle; only the core reads or changes the state.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/context.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/worker_pool.hpp"

namespace harborvault::mcp {

enum class ReplyKind { Result, Error };

// Where a connection's replies go. Send may be called from any thread; each call is one whole
// message.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Sends the message that fill writes, into a writer that may pass it on in pieces. size is the
  // exact number of bytes fill writes (measured before, within the profile's reply cap), so a sink
  // that keeps the message whole can allocate it once. An exception from fill passes through;
  // Broken then tells whether part of the message already went out.
  virtual Status Send(ReplyKind kind, std::size_t size, const std::function<void(json::Writer&)>& fill) = 0;
  // Nothing more can go out (part of a message went out, or the output failed).
  virtual bool Broken() const { return false; }
  // Sends one whole JSON-RPC notification that belongs to the request this sink answers, ahead of
  // its reply; false when it cannot (dropped).
  virtual bool Notify(std::string /*message*/) { return false; }
};

class Connection {
 public:
  // workers null: tool calls run on the thread that hands the message in.
  explicit Connection(std::shared_ptr<ReplySink> replies, std::shared_ptr<util::WorkerPool> workers = nullptr)
      : replies(std::move(replies)), workers(std::move(workers)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The version initialize agreed on; empty before.
  std::string ProtocolVersion() const {
    std::lock_guard lock(mu);
    return protocolVersion;
  }

 private:
  friend class Core;
  struct Call {
    CallContext ctx;
    bool cancelled = false;  // guarded by mu: the client no longer wants the answer
  };

  const std::shared_ptr<ReplySink> replies;
  const std::shared_ptr<util::WorkerPool> workers;
  mutable std::mutex mu;
  std::string protocolVersion;
  std::unordered_map<std::string, std::shared_ptr<Call>> calls;  // running tool calls, by IDKey
};

}  // namespace harborvault::mcp
