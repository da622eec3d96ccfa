#include "stdio/line_framing.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <system_error>

namespace harborvault::stdio {
namespace {

constexpr std::size_t kInitialBuffer = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
// After a large message the buffer goes back to its initial size, so one 100 MiB request does
// not keep its memory for the rest of the session.
constexpr std::size_t kKeepBuffer = 1024 * 1024;

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

// Writes all of data. A vanished reader must show up as EPIPE, not as a SIGPIPE that ends the
// process; the signal is blocked for this thread only, because ignoring it process-wide would be
// inherited by every command the tools start.
std::error_code writeAll(int fd, const char* data, std::size_t size) {
  sigset_t pipeOnly, previous, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  sigpending(&pending);
  bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;

  std::error_code ec;
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n >= 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {  // an inherited non-blocking descriptor
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    ec = lastError();
    break;
  }

  if (ec == std::errc::broken_pipe && !alreadyPending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipeOnly, nullptr, &zero) == -1 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ec;
}

}  // namespace

LineFraming::LineFraming(int inFd, int outFd, std::size_t maxLineBytes)
    : inFd(inFd), outFd(outFd), maxLineBytes(maxLineBytes) {}

LineFraming::~LineFraming() {
  if (wakeRead >= 0) ::close(wakeRead);
  if (wakeWrite >= 0) ::close(wakeWrite);
  std::free(buf);
}

Status LineFraming::Open() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Wrap("failed to create wake-up pipe", lastError());
  wakeRead = fds[0];
  wakeWrite = fds[1];
  buf = static_cast<char*>(std::malloc(kInitialBuffer));
  if (buf == nullptr) throw std::bad_alloc();
  cap = kInitialBuffer;
  return {};
}

void LineFraming::Wake() {
  woken.store(true);
  char b = 1;
  // A full pipe already holds a wake-up; nothing else can go wrong that matters here.
  [[maybe_unused]] ssize_t n = ::write(wakeWrite, &b, 1);
}

void LineFraming::compactAndGrow() {
  if (start == end && cap > kKeepBuffer) {
    std::free(buf);
    buf = static_cast<char*>(std::malloc(kInitialBuffer));
    if (buf == nullptr) throw std::bad_alloc();
    cap = kInitialBuffer;
    start = end = scan = 0;
    return;
  }
  if (start > 0) {
    std::memmove(buf, buf + start, end - start);
    end -= start;
    scan -= start;
    start = 0;
  }
  if (cap - end < kReadChunk / 4) {
    std::size_t newCap = cap * 2;
    char* grown = static_cast<char*>(std::realloc(buf, newCap));
    if (grown == nullptr) throw std::bad_alloc();
    buf = grown;
    cap = newCap;
  }
}

bool LineFraming::fill(Error* error) {
  for (;;) {
    if (woken.load()) return false;
    pollfd fds[2] = {{inFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      *error = Wrap("failed to wait for input", lastError());
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(inFd, buf + end, cap - end);
    if (n > 0) {
      end += static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) {
      eof = true;
      return false;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    *error = Wrap("failed to read input", lastError());
    return false;
  }
}

LineFraming::ReadStatus LineFraming::ReadLine(std::string_view& line, Error* error) {
  for (;;) {
    if (woken.load()) return ReadStatus::Woken;
    if (scan < start) scan = start;
    if (scan < end) {
      void* hit = std::memchr(buf + scan, '\n', end - scan);
      if (hit != nullptr) {
        std::size_t nl = static_cast<std::size_t>(static_cast<char*>(hit) - buf);
        std::size_t lineStart = start;
        start = scan = nl + 1;
        if (skipping) {
          skipping = false;
          continue;
        }
        std::size_t lineEnd = nl;
        if (lineEnd > lineStart && buf[lineEnd - 1] == '\r') --lineEnd;
        line = std::string_view(buf + lineStart, lineEnd - lineStart);
        return ReadStatus::Line;
      }
      scan = end;
    }
    if (skipping) {
      start = scan = end;  // drop what was read of the over-long line
    } else if (end - start > maxLineBytes) {
      skipping = true;
      start = scan = end;
      return ReadStatus::TooLong;
    }
    if (eof) {
      if (start < end && !skipping) {  // a last line without its newline still counts
        line = std::string_view(buf + start, end - start);
        start = scan = end;
        return ReadStatus::Line;
      }
      start = scan = end;
      return ReadStatus::EndOfInput;
    }
    compactAndGrow();
    if (!fill(error)) {
      if (woken.load()) return ReadStatus::Woken;
      if (eof) continue;
      return ReadStatus::Failed;
    }
  }
}

Status LineFraming::writeFailed(std::error_code ec) {
  outputFailed.store(true);
  if (ec == std::errc::broken_pipe) peerGone.store(true);
  Wake();  // the serving loop must notice that nothing can be answered any more
  return Wrap("failed to write message", ec);
}

Status LineFraming::Write(std::string& message) {
  message.push_back('\n');
  std::lock_guard lock(writeMu);
  if (outputClosed || outputFailed.load()) return {};
  std::error_code ec = writeAll(outFd, message.data(), message.size());
  if (!ec) return {};
  return writeFailed(ec);
}

// Sends a writer's pieces, taking the output at the first one and keeping it to the end.
class LineFraming::PieceSink final : public json::Sink {
 public:
  explicit PieceSink(LineFraming& conn) : conn(conn) {}

  ~PieceSink() {
    // Unwinding after a piece went out: the line on the wire can no longer be finished.
    if (lock.owns_lock() && !finished) {
      conn.outputFailed.store(true);
      conn.Wake();
    }
  }

  void Take(std::string& out) override {
    if (!lock.owns_lock()) {
      lock = std::unique_lock(conn.writeMu);
      dropped = conn.outputClosed || conn.outputFailed.load();
    }
    if (!dropped && !ec) ec = writeAll(conn.outFd, out.data(), out.size());
    out.clear();
  }

  Status Finish(std::string& out) {
    out.push_back('\n');
    Take(out);
    finished = true;
    if (dropped || !ec) return {};
    return conn.writeFailed(ec);
  }

 private:
  LineFraming& conn;
  std::unique_lock<std::mutex> lock;
  bool dropped = false;
  bool finished = false;
  std::error_code ec;
};

Status LineFraming::WriteMessage(const std::function<void(json::Writer&)>& produce) {
  std::string message;
  PieceSink sink(*this);
  json::Writer w(message, &sink);
  produce(w);
  return sink.Finish(message);
}

void LineFraming::CloseOutput() {
  std::lock_guard lock(writeMu);
  outputClosed = true;
}

}  // namespace harborvault::stdio
