// The events of one session's streams, kept so that a client whose connection broke can pick up
// where it left off (a GET with Last-Event-ID). A session has its own stream (number 0, the GET
// stream) and one stream per request answered as an event stream. Bounded: the oldest events go
// first. Safe for concurrent use; a stream's live carrier (an open connection) gets each event as
// it is added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace harborvault::http {

inline constexpr std::size_t kEventLogMaxEvents = 1000;
inline constexpr std::size_t kEventLogMaxBytes = 4 * 1024 * 1024;
// How long a client waits before it reconnects a broken stream (the events' "retry" field).
inline constexpr int kEventRetryMillis = 1000;

// Where a stream's events go while a connection carries it. Called with the log's lock held, so
// an implementation only queues.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // One whole framed event.
  virtual void Deliver(std::string event) = 0;
  // The stream is complete: nothing follows the events delivered so far.
  virtual void Finish() = 0;
};

// A place in a session's streams: the stream and an event's sequence number, which is unique in
// the session and grows with every event.
struct EventPosition {
  std::uint64_t stream = 0;
  std::uint64_t seq = 0;
  bool operator==(const EventPosition&) const = default;
};

// "<stream>-<seq>", the text of an event's id.
std::string EventID(EventPosition p);
// The position an id names; none for text that is not such an id.
std::optional<EventPosition> ParseEventID(std::string_view id);
// One server-sent event: the id, then the data (a line of its own per line of data).
std::string FrameEvent(std::string_view id, std::string_view data);
// The event that opens a stream: an id to resume from, the reconnect delay and empty data.
std::string PrimingEvent(EventPosition p);

class EventLog {
 public:
  static constexpr std::uint64_t kSessionStream = 0;

  explicit EventLog(std::size_t maxEvents = kEventLogMaxEvents, std::size_t maxBytes = kEventLogMaxBytes);

  // A new request stream. The position is that of its priming event: every event of the stream
  // comes after it.
  EventPosition OpenStream();
  // A position at the end of the session stream, for the priming event of a new GET stream.
  EventPosition SessionMark();
  // Adds one whole JSON-RPC message as the stream's next event and hands it to the stream's
  // carrier, if one is attached; last completes the stream. Nothing happens for a complete or
  // unknown stream. Returns the event's position.
  std::optional<EventPosition> Append(std::uint64_t stream, std::string_view message, bool last = false);
  // Completes a stream without another event (its request was dropped unanswered).
  void Complete(std::uint64_t stream);

  // Makes sink the live carrier of after.stream: it first gets every kept event of the stream
  // after `after`, then Finish when the stream is complete, then every new event. A carrier
  // attached before is let go (it gets nothing more). False for a stream the log does not know
  // (never opened, or complete with none of its events kept any more).
  bool Attach(EventPosition after, const std::shared_ptr<EventSink>& sink);
  // Lets sink go, if it still carries the stream.
  void Detach(std::uint64_t stream, const EventSink* sink);

  // The kept events of after.stream after `after`, framed.
  std::vector<std::string> EventsAfter(EventPosition after) const;

  // Drops every kept event and every finished stream: the session is gone. Events added later still
  // reach attached carriers but are not kept.
  void Close();

  std::size_t Size() const;
  std::size_t Bytes() const;

 private:
  struct Stored {
    EventPosition pos;
    std::string text;
  };
  struct StreamState {
    bool complete = false;
    std::size_t kept = 0;  // events of the stream in `events`
    std::weak_ptr<EventSink> sink;
  };
  void evict();
  void forgetIfDone(std::uint64_t stream);

  const std::size_t maxEvents;
  const std::size_t maxBytes;
  mutable std::mutex mu;
  std::uint64_t nextSeq = 1;                               // guarded by mu
  std::uint64_t nextStream = 1;                            // guarded by mu
  std::deque<Stored> events;                               // guarded by mu; oldest first
  std::size_t bytes = 0;                                   // guarded by mu: the text sizes in events
  std::unordered_map<std::uint64_t, StreamState> streams;  // guarded by mu
  bool closed = false;                                     // guarded by mu
};

}  // namespace harborvault::http
