// The MCP server of the standard-input-and-output transport: typed tool registration with derived
// output schemas, and the serving loop (initialize, ping, tools/list, tools/call) over
// newline-delimited JSON-RPC. Tool calls run concurrently on worker threads; everything else is
// answered on the reading thread, so a long command never holds up ping or another call.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/output_schema.hpp"
#include "mcp/typed_tool.hpp"
#include "types/mcp.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"

namespace harborvault::mcp {

// Who the server says it is in its initialize answer.
struct Implementation {
  std::string name;
  std::string version;
};

// Bounds of the serving loop; the defaults suit the real transport, tests shorten the grace.
struct ServingLimits {
  // How long calls still running when the input ends may take to be answered before Run returns.
  std::chrono::milliseconds shutdownGrace{5000};
  // Longest message line accepted (a 100 MiB file travels JSON-escaped inside one line).
  std::size_t maxMessageBytes = std::size_t{1} << 30;
  // Calls beyond this many wait for a free worker; the reading thread never waits.
  std::size_t maxConcurrentCalls = 64;
};

// The protocol versions this server speaks; the first is the one it offers by default.
inline constexpr std::string_view kProtocolVersions[] = {"2025-12-26", "2025-11-25", "2025-06-18", "2025-03-26",
                                                         "2024-11-05"};

// The client's version when this server speaks it, else the server's default.
std::string_view NegotiateProtocolVersion(std::string_view requested);

class Server {
 public:
  // Offers the tools capability only, with list-change notifications off.
  Server(Implementation implementation, Logger logger, ServingLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds a tool whose input schema is descriptor.InputSchema (published unchanged) and whose
  // outputSchema is derived from Resp. Fails for a duplicate or empty name, an input schema that is
  // not an object schema or that cannot be enforced (see Schema::Compile), or once Run has started.
  template <class Req, class Resp>
  Status AddTool(types::Tool descriptor, ToolHandler<Req, Resp> handler) {
    descriptor.OutputSchema = OutputSchemaFor<Resp>();
    return addErasedTool(std::move(descriptor), EraseToolHandler<Req, Resp>(std::move(handler)));
  }

  // The untyped registration under AddTool: descriptor.OutputSchema must be set (an object schema).
  Status addErasedTool(types::Tool descriptor, ErasedToolHandler handler);

  // The registered descriptors in registration order, output schemas included.
  std::vector<types::Tool> Tools() const;

  // Serves one client: reads messages from inFd, writes replies to outFd. Returns OK when the
  // input ends (after answering the calls that finish within the shutdown grace), when the client
  // stops reading, or at once when stop is requested; calls still running then are abandoned and
  // their replies dropped. Returns an error when reading or writing fails otherwise. One Run at a
  // time; descriptors are not closed.
  Status Run(int inFd, int outFd, std::stop_token stop);

  struct RegisteredTool;
  struct Session;

 private:
  const Implementation implementation;
  Logger logger;
  const ServingLimits limits;

  mutable std::mutex mu;  // tools and running; a Session reads tools only through its own copy
  std::vector<std::shared_ptr<const RegisteredTool>> tools;
  bool running = false;
};

}  // namespace harborvault::mcp
