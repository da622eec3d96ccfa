// The standard-input-and-output transport: newline-delimited JSON-RPC messages read on one thread
// and handed to the MCP core; tool calls run on a worker pool of the session, replies go out under
// one write lock, large ones in pieces. Framing only: what a message means is the core's business.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>

#include "mcp/core.hpp"
#include "util/error.hpp"

namespace harborvault::stdio {

// Bounds of the serving loop; the defaults suit the real transport, tests shorten the grace.
struct ServingLimits {
  // How long calls still running when the input ends may take to be answered before Run returns.
  std::chrono::milliseconds shutdownGrace{5000};
  // Longest message line accepted (a 100 MiB file travels JSON-escaped inside one line).
  std::size_t maxMessageBytes = std::size_t{1} << 30;
  // Calls beyond this many wait for a free worker; the reading thread never waits.
  std::size_t maxConcurrentCalls = 64;
  // Calls waiting for a worker; one more is refused at once with a tool error.
  std::size_t maxQueuedCalls = 256;
};

// A process serves the initialize-based revisions with core, and the 2026-07-28 revision with the
// same tools under the modern profile: the first request decides (mcp::modern::Settle). A process
// that began with initialize stays with the older revisions whatever it is sent later. One whose
// first request carried modern _meta stays modern, since its client has shown that it speaks that
// revision: a later request without the _meta, initialize included, is refused as the revision
// refuses it (-32602), and initialize with it is a method the revision does not have (-32601).
class Server {
 public:
  explicit Server(std::shared_ptr<const mcp::Core> core, ServingLimits limits = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves one client: reads messages from inFd, writes replies to outFd. Returns OK when the
  // input ends or stop is requested (after answering the calls that finish within the shutdown
  // grace), or when the client stops reading; calls still running then are abandoned and their
  // replies dropped. Returns an error when reading or writing fails otherwise. One Run at a
  // time; descriptors are not closed.
  Status Run(int inFd, int outFd, std::stop_token stop);

 private:
  const std::shared_ptr<const mcp::Core> core;
  std::shared_ptr<const mcp::Core> modern;  // null: the tools cannot be served that way, nor the revision
  const ServingLimits limits;
  std::mutex mu;
  bool running = false;  // guarded by mu
};

}  // namespace harborvault::stdio
