// How the MCP core answers the messages handed to it: a ReplyRoute is one way in, where the
// replies to the messages handed in with it go (its ReplySink), where their tool calls run, and
// which Client they belong to. A transport hands a ReplyRoute to every Handle.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "mcp/client.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/worker_pool.hpp"

namespace harborvault::mcp {

enum class ReplyKind { Result, Error };

// Where a route's replies go. Send may be called from any thread; each call is one whole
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

class ReplyRoute {
 public:
  // workers null: tool calls run on the thread that hands the message in. client null: a client
  // of its own, which lives as long as this route.
  explicit ReplyRoute(std::shared_ptr<ReplySink> replies, std::shared_ptr<util::WorkerPool> workers = nullptr,
                      std::shared_ptr<Client> client = nullptr)
      : replies(std::move(replies)),
        workers(std::move(workers)),
        client(client ? std::move(client) : std::make_shared<Client>()) {}
  ReplyRoute(const ReplyRoute&) = delete;
  ReplyRoute& operator=(const ReplyRoute&) = delete;

  // The version initialize agreed on; empty before.
  std::string ProtocolVersion() const { return client->ProtocolVersion(); }

 private:
  friend class Core;
  const std::shared_ptr<ReplySink> replies;
  const std::shared_ptr<util::WorkerPool> workers;
  const std::shared_ptr<Client> client;
};

}  // namespace harborvault::mcp
