#include "app/transport_task.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

namespace harborvault::app {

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
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(eventFd, &one, sizeof one);
}

std::optional<Status> ErrorQueue::TryTake() {
  std::lock_guard<std::mutex> lock(mu);
  std::optional<Status> out = std::move(value);
  value.reset();
  return out;
}

namespace {

// Blocks until the stop token fires. The transports plug in here; until one is chosen this keeps
// the service alive for the stop signal.
Status waitForStop(const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
  return {};
}

}  // namespace

void StartTransportTask(TransportTaskInput input, std::shared_ptr<ErrorQueue> errors) {
  std::thread([input = std::move(input), errors]() mutable {
    Status result = waitForStop(input.stop);
    errors->Put(std::move(result));
  }).detach();
}

}  // namespace harborvault::app
