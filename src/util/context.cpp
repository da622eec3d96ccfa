#include "util/context.hpp"

#include "util/throttle.hpp"

namespace harborvault {

const Error& ErrCanceled() {
  static const Error err("context canceled");
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err("context deadline exceeded");
  return err;
}

void CallContext::CancelRegistration::reset() {
  if (!state) return;
  // Taking the lock also waits for a Cancel that is running this callback right now.
  std::lock_guard lock(state->mu);
  std::erase_if(state->callbacks, [this](const auto& entry) { return entry.first == id; });
  state.reset();
}

void CallContext::Cancel() const {
  if (state->cancelled.exchange(true)) return;
  std::lock_guard lock(state->mu);
  for (auto& [id, fn] : state->callbacks) fn();
  state->callbacks.clear();
}

Status CallContext::Err() const {
  if (state->cancelled.load()) return ErrCanceled();
  if (Clock::now() >= state->deadline) return ErrDeadlineExceeded();
  return {};
}

CallContext::CancelRegistration CallContext::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state->mu);
    // Checked under the lock: a Cancel that set the flag before this point either ran the
    // callbacks already or waits for the lock and would miss this one.
    if (!state->cancelled.load()) {
      std::uint64_t id = state->nextID++;
      state->callbacks.emplace_back(id, std::move(fn));
      return CancelRegistration(state, id);
    }
  }
  fn();
  return {};
}

namespace {
// Ten a second keeps a client informed without flooding it.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
}  // namespace

void CallContext::OnProgress(ProgressSink sink) const {
  std::lock_guard lock(state->progressMu);
  state->progress = std::move(sink);
  state->gate = std::make_shared<util::ProgressGate>(kProgressInterval);
  state->wantsProgress.store(static_cast<bool>(state->progress), std::memory_order_release);
}

void CallContext::Progress(double done, std::optional<double> total, std::string message) const {
  if (!WantsProgress()) return;
  std::lock_guard lock(state->progressMu);
  auto* gate = static_cast<util::ProgressGate*>(state->gate.get());
  if (!state->progress || gate == nullptr || !gate->Admit(done, Clock::now())) return;
  // Sent under the lock: two threads reporting for one call must not reorder what the client sees.
  state->progress(done, total, message);
}

}  // namespace harborvault
