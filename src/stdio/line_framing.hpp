// Newline-delimited message framing over a pair of file descriptors (standard input and output for
// the stdio transport, pipes in tests). One reader thread reads; any thread may write, whole
// messages only, one at a time, so replies never interleave on the wire.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/json.hpp"

namespace harborvault::stdio {

class LineFraming {
 public:
  enum class ReadStatus {
    Line,        // a message line, without its '\n' (and without a '\r' before it)
    TooLong,     // a line passed the limit; it is skipped up to its '\n'
    EndOfInput,  // the peer closed its end
    Woken,       // Wake was called
    Failed,      // reading failed; see error
  };

  // Lines longer than maxLineBytes are refused instead of buffered, so that a client that never
  // sends a newline cannot make the server hold unbounded memory.
  LineFraming(int inFd, int outFd, std::size_t maxLineBytes);
  ~LineFraming();
  LineFraming(const LineFraming&) = delete;
  LineFraming& operator=(const LineFraming&) = delete;

  // Creates the wake-up pipe; must succeed before ReadLine is used.
  Status Open();

  // Blocks for the next line. line stays valid until the next call; on Failed, error is set.
  ReadStatus ReadLine(std::string_view& line, Error* error);

  // Makes the blocked ReadLine (and every later one) return Woken. Safe from any thread.
  void Wake();

  // Writes message followed by '\n' as one unit (message gets the '\n' appended). Once the output
  // is closed or has failed, writes are dropped: the first failure is returned to that writer,
  // later writers get an empty status.
  Status Write(std::string& message);

  // Writes the message that produce writes into the writer it is given, followed by '\n'. A small
  // message goes out whole like Write's; a large one goes out in pieces as produce writes it, the
  // output held from the first piece to the '\n' so that nothing interleaves. Should produce throw
  // after the first piece, the line on the wire is cut short: the output then counts as failed.
  Status WriteMessage(const std::function<void(json::Writer&)>& produce);

  // Drops every later write: replies that finish after the serving loop has returned must not go
  // to a descriptor the caller may already have reused.
  void CloseOutput();

  // The peer stopped reading (EPIPE on the output).
  bool PeerGone() const { return peerGone.load(); }
  // Any failure of the output.
  bool OutputFailed() const { return outputFailed.load(); }

 private:
  class PieceSink;
  bool fill(Error* error);
  Status writeFailed(
      std::error_code ec);  // with writeMu held  // one read into the buffer; false on end of input or failure
  void compactAndGrow();

  const int inFd;
  const int outFd;
  const std::size_t maxLineBytes;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::atomic<bool> woken{false};

  // Input buffer [0, cap): bytes [start, end) are unread; [scan, end) not yet searched for '\n'.
  char* buf = nullptr;
  std::size_t cap = 0;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t scan = 0;
  bool skipping = false;  // inside a line that passed the limit
  bool eof = false;

  std::mutex writeMu;         // one whole message at a time
  bool outputClosed = false;  // guarded by writeMu
  std::atomic<bool> outputFailed{false};
  std::atomic<bool> peerGone{false};
};

}  // namespace harborvault::stdio
