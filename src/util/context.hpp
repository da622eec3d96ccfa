// A call's cancellation token: a deadline plus a flag another thread can raise. The transports give
// every tool call its own; the long operations look at it between steps, and code that blocks in
// the kernel registers a wake-up with OnCancel so that a cancel does not wait for the next step.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace harborvault {

// What Err() returns, one identity each, so that a caller can ask err.Is(ErrCanceled()) however
// the operation wrapped it. The texts are the ones a stopped command already reports.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class CallContext {
  struct State;

 public:
  using Clock = std::chrono::steady_clock;

  // Removes its callback when destroyed; once the destructor has returned the callback is neither
  // running nor will it run. Empty when the callback already ran at registration.
  class CancelRegistration {
   public:
    CancelRegistration() = default;
    CancelRegistration(CancelRegistration&& o) noexcept : state(std::move(o.state)), id(o.id) {}
    CancelRegistration& operator=(CancelRegistration&& o) noexcept {
      if (this != &o) {
        reset();
        state = std::move(o.state);
        id = o.id;
      }
      return *this;
    }
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;
    ~CancelRegistration() { reset(); }

   private:
    friend class CallContext;
    CancelRegistration(std::shared_ptr<State> s, std::uint64_t id) : state(std::move(s)), id(id) {}
    void reset();
    std::shared_ptr<State> state;
    std::uint64_t id = 0;
  };

  CallContext() : state(std::make_shared<State>()) {}
  static CallContext WithTimeout(Clock::duration d) {
    CallContext c;
    c.state->deadline = Clock::now() + d;
    return c;
  }
  // time_point::max() when the call has no deadline.
  Clock::time_point Deadline() const { return state->deadline; }
  // Raises the flag and runs the registered callbacks on this thread. Later calls do nothing.
  void Cancel() const;
  bool Done() const { return state->cancelled.load() || Clock::now() >= state->deadline; }
  // Ok while the call may go on; otherwise ErrCanceled() or ErrDeadlineExceeded() (a cancel wins
  // when both hold: it was asked for).
  Status Err() const;

  // Runs fn once, on the thread that calls Cancel (or here at once when already cancelled). fn
  // runs under the context's lock: it must be short (write to an eventfd, shut a socket) and must
  // not touch this context or its registrations. A passing deadline does not run it: waiting
  // code waits until Deadline() itself.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // How far a long operation has come: done of total (total when known; units are the
  // operation's: bytes, entries, seconds) and a short note. Reports go to the sink the caller
  // of the operation installed, at most ten a second and only when done grew; without a sink a
  // report costs one atomic load, so operations may report as often as they like.
  void Progress(double done, std::optional<double> total, std::string message) const;
  using ProgressSink = std::function<void(double done, std::optional<double> total, const std::string& message)>;
  // Installs the sink for every copy of this context; called before the operation starts. The
  // sink runs on the reporting thread, one report at a time.
  void OnProgress(ProgressSink sink) const;
  bool WantsProgress() const { return state->wantsProgress.load(std::memory_order_acquire); }

 private:
  struct State {
    Clock::time_point deadline = Clock::time_point::max();
    std::atomic<bool> cancelled{false};
    std::mutex mu;  // guards the two below and is held while callbacks run
    std::uint64_t nextID = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    std::atomic<bool> wantsProgress{false};
    std::mutex progressMu;  // guards the two below and is held while the sink runs
    ProgressSink progress;
    std::shared_ptr<void> gate;  // util::ProgressGate, kept out of this header
  };
  std::shared_ptr<State> state;
};

}  // namespace harborvault
