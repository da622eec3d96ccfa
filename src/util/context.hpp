// A call's cancellation token: a deadline plus a flag another thread can raise. Tool handlers
// accept it; the transports give every call its own.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace harborvault {

class CallContext {
 public:
  using Clock = std::chrono::steady_clock;
  CallContext() : state(std::make_shared<State>()) {}
  static CallContext WithTimeout(Clock::duration d) {
    CallContext c;
    c.state->deadline = Clock::now() + d;
    return c;
  }
  Clock::time_point Deadline() const { return state->deadline; }
  void Cancel() const { state->cancelled.store(true); }
  bool Done() const { return state->cancelled.load() || Clock::now() >= state->deadline; }

 private:
  struct State {
    Clock::time_point deadline = Clock::time_point::max();
    std::atomic<bool> cancelled{false};
  };
  std::shared_ptr<State> state;
};

}  // namespace harborvault
