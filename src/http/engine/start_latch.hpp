// What ends a transport server's Start, shared by the HTTP and SSE servers: its listener failing,
// a Shutdown called from elsewhere completing, or the stop token.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "http/engine/listener.hpp"
#include "util/error.hpp"

namespace harborvault::http {

class StartLatch {
 public:
  enum class Ending { ListenerFailed, ShutdownDone, StopRequested };
  // The listener's failure callback; the first error is kept.
  void ListenerFailed(Error err);
  void ShutdownCompleted();
  // Blocks until one of the three happens; a listener failure is handed out through failure.
  Ending Wait(std::stop_token stop, std::optional<Error>& failure);

 private:
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Error> listenerError;  // guarded by mu
  bool shutdownDone = false;           // guarded by mu
};

// A server's Start after it has bound: serves on listener until it fails (its error is returned), a
// Shutdown called elsewhere completes, or stop is requested (then shutdown runs, its result returned).
// stopTasks ends the server's periodic work first; the listener is stopped on every way out.
Status ServeUntilEnd(HttpListener& listener, StartLatch& latch, std::stop_token stop,
                     const std::function<void()>& stopTasks, const std::function<Status()>& shutdown);

}  // namespace harborvault::http
