// The transport task: runs the transport chosen on the command line in the background and reports
// its end, exactly once, on a queue of capacity 1 that the main flow waits on.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "app/options.hpp"
#include "mcp/core.hpp"
#include "sandbox/service.hpp"
#include "tools/tool.hpp"
#include "types/config.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"

namespace harborvault::app {

// Capacity 1: the task's single Put never blocks. Readable through an event file descriptor so the
// main flow can wait on it together with the signal descriptor.
class ErrorQueue {
 public:
  ErrorQueue();
  ~ErrorQueue();
  ErrorQueue(const ErrorQueue&) = delete;
  ErrorQueue& operator=(const ErrorQueue&) = delete;
  void Put(Status status);
  std::optional<Status> TryTake();
  int Fd() const { return eventFd; }

 private:
  std::mutex mu;
  std::optional<Status> value;
  int eventFd = -1;
};

// The tools, built from the table once for every transport and narrowed to those the options
// choose (app/tool_choice.hpp), and the MCP core of the stdio side over them (building it checks
// every row's schemas, so a bad row stops the start-up). Logs "tools enabled" with the names served.
struct PreparedTools {
  std::shared_ptr<const std::vector<tools::Tool>> rows;
  std::shared_ptr<const mcp::Core> stdioCore;
};
Result<PreparedTools> PrepareTools(sandbox::Service& service, const Logger& logger, const std::string& reportedVersion,
                                   const Options& options);

struct TransportTaskInput {
  Options options;
  Logger logger;
  std::shared_ptr<sandbox::Service> service;
  PreparedTools tools;
  std::stop_token stop;
  std::string authToken;  // the network transports' bearer token; empty: none
};

// The transport records built from the command line.
types::HTTPConfig HTTPConfigFrom(const Options& options);
types::SSEConfig SSEConfigFrom(const Options& options);

// Runs the transport chosen by options.transport (compared byte for byte: "sse", "http", anything
// else is standard input and output) and returns how it ended.
Status RunTransport(const TransportTaskInput& input);

// Starts RunTransport on its own detached thread and puts its outcome on errors; the process may
// end while it still runs.
void StartTransportTask(TransportTaskInput input, std::shared_ptr<ErrorQueue> errors);

}  // namespace harborvault::app
