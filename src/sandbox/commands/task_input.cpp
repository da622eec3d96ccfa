/*
 * Feeds a background task's stdin through a pipe, with a deadline on each write. MakeInputPipe
 * creates both ends and a TaskInput takes the write end; Write then alternates between writing
 * what the pipe accepts and polling for room. Write and Close share one mutex and one descriptor,
 * so a close waits for a write in progress and later calls are refused.
 */
#include "sandbox/commands/task_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <system_error>

namespace harborvault::sandbox::commands {

namespace {

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

// A task that stopped reading must show up as EPIPE, not as a SIGPIPE that ends the server; the
// signal is blocked for this thread only while it writes, and one it raised is taken back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    // Looked at after blocking, so that a SIGPIPE already pending for some other reason is left
    // for its owner.
    sigset_t pending;
    sigpending(&pending);
    alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (raised && !alreadyPending) {
      timespec zero{0, 0};
      // The zero timeout takes the signal without waiting. This must come before the mask is
      // restored, or unblocking would deliver it.
      while (sigtimedwait(&pipeOnly, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  bool raised = false;

 private:
  sigset_t pipeOnly{}, previous{};
  bool alreadyPending = false;
};

}  // namespace

TaskInput::TaskInput(util::UniqueFD writeEnd) : fd(std::move(writeEnd)) {
  if (fd) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // Without O_NONBLOCK a full pipe would hold write() past the deadline.
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  }
}

InputWritten TaskInput::Write(std::string_view data, std::chrono::steady_clock::time_point until) {
  std::lock_guard lock(writeMu);
  InputWritten w;
  if (!fd) {
    w.closed = true;
    w.error = Error("task input is already closed");
    return w;
  }
  SigpipeBlock block;
  while (w.bytes < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + w.bytes, data.size() - w.bytes);
    if (n > 0) {
      w.bytes += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      if (errno == EPIPE) {
        block.raised = true;
        w.error = Error("the task no longer reads its input (its stdin is closed)");
      } else {
        w.error = Wrap("write", lastError());
      }
      return w;
    }
    // The pipe is full: wait until the task reads some of it, or until the deadline.
    const auto now = std::chrono::steady_clock::now();
    // Tested after a write attempt, so even an expired deadline lets through what the pipe has
    // room for.
    if (now >= until) {
      w.timedOut = true;
      w.error = Error("the task did not read its input in time");
      return w;
    }
    // Rounded up: 0.4 ms left becomes 1, where 0 would make poll return at once and the loop spin.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(ms, INT_MAX))) < 0 && errno != EINTR) {
      w.error = Wrap("poll", lastError());
      return w;
    }
  }
  return w;
}

Status TaskInput::Close() {
  std::lock_guard lock(writeMu);
  if (!fd) return Error("task input is already closed");
  if (int err = fd.close(); err != 0) return Wrap("close", std::error_code(err, std::generic_category()));
  return {};
}

Status MakeInputPipe(util::UniqueFD& readEnd, util::UniqueFD& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Wrap("pipe2", lastError());
  readEnd = util::UniqueFD(fds[0]);
  writeEnd = util::UniqueFD(fds[1]);
  return {};
}

}  // namespace harborvault::sandbox::commands
