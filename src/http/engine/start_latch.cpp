/*
 * Holds the calling thread until the listener fails, a shutdown completes or a stop is requested,
 * then winds the server down in order. The listener's callback reports a failure from an I/O
 * thread, and ServeUntilEnd acts on what Wait returns.
 */
#include "http/engine/start_latch.hpp"

namespace harborvault::http {

void StartLatch::ListenerFailed(Error err) {
  std::lock_guard lock(mu);
  if (!listenerError) listenerError = std::move(err);
  cv.notify_all();
}

void StartLatch::ShutdownCompleted() {
  {
    std::lock_guard lock(mu);
    shutdownDone = true;
  }
  cv.notify_all();
}

StartLatch::Ending StartLatch::Wait(std::stop_token stop, std::optional<Error>& failure) {
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [&] { return listenerError.has_value() || shutdownDone; });
  // A failure wins over a shutdown or stop that came as well.
  if (listenerError) {
    failure = *listenerError;
    return Ending::ListenerFailed;
  }
  return shutdownDone ? Ending::ShutdownDone : Ending::StopRequested;
}

Status ServeUntilEnd(HttpListener& listener, StartLatch& latch, std::stop_token stop,
                     const std::function<void()>& stopTasks, const std::function<Status()>& shutdown) {
  listener.Serve([&latch](Error err) { latch.ListenerFailed(std::move(err)); });
  std::optional<Error> failure;
  StartLatch::Ending ending = latch.Wait(stop, failure);
  stopTasks();
  Status st;
  if (failure) {
    st = *failure;
  } else if (ending == StartLatch::Ending::StopRequested) {
    st = shutdown();
  }
  // Joins the I/O threads, whose failure callback refers to latch, before the caller can destroy
  // it.
  listener.Stop();
  return st;
}

}  // namespace harborvault::http
