// The transport task: runs the transport chosen on the command line in the background and reports
// its end, exactly once, on a queue of capacity 1 that the main flow waits on.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "app/options.hpp"
#include "sandbox/service.hpp"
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

struct TransportTaskInput {
  Options options;
  Logger logger;
  std::shared_ptr<sandbox::Service> service;
  std::stop_token stop;
};

// Starts the task on its own detached thread; the process may end while it still runs.
void StartTransportTask(TransportTaskInput input, std::shared_ptr<ErrorQueue> errors);

}  // namespace harborvault::app
