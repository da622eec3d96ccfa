// Event streams as the route sets see them: an answer that stays open and is written piece by
// piece (an opening, heartbeats, messages) until its owner, the client or the server ends it.
// The connection drives the stream (stream.cpp); the route set supplies its logic as an EventStream.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace harborvault::http {

enum class StreamEnd {
  ClientGone,     // the client closed or broke the connection
  Ended,          // End was called (the stream's owner raised its done signal): what it sent before is written first
  ServerStopped,  // End was called because the server stops
  WriteFailed,    // a heartbeat or message could not be written (already reported via Written)
};

enum class WriteKind { Opening, Heartbeat, Message };

// The error Written reports for a piece the client did not take within the write timeout: it
// stopped reading, and was dropped.
inline constexpr std::string_view kWriteTimedOut = "i/o timeout";

// What a stream's owner may do to it from any thread.
class StreamControl {
 public:
  virtual ~StreamControl() = default;
  // Ends the stream at its next turn; the first call decides the reason, later ones do nothing.
  // Ended writes the messages sent before it first; every other reason drops what is still queued.
  virtual void End(StreamEnd why) = 0;
  // Writes text after everything queued before it.
  virtual void Send(std::string text) = 0;
};

// The logic of one event stream. Its connection calls these on the connection's strand, one at a
// time, and calls Closed exactly once, also when the connection fails before the stream began.
class EventStream {
 public:
  virtual ~EventStream() = default;
  virtual void Opened(const std::shared_ptr<StreamControl>& control) = 0;
  // Written with the status and headers at once; empty holds them back until the first heartbeat.
  virtual std::string Opening() = 0;
  virtual std::chrono::milliseconds Interval() const = 0;
  // The text of one heartbeat. A tick that comes while a write is still pending is skipped.
  virtual std::string Tick() = 0;
  // The outcome of each write; error is null on success. A failed heartbeat or message ends the
  // stream (Closed with WriteFailed follows); a failed opening does not.
  virtual void Written(WriteKind kind, const std::string* error) = 0;
  virtual void Closed(StreamEnd why) = 0;
  // False for a stream that carries the answer to a request in flight: a stop that ends the
  // streams waits for it as for any other answer.
  virtual bool EndsOnStop() const { return true; }
};

}  // namespace harborvault::http
