// One connection carrying one stream of a session's event log: a request's reply stream, such a
// stream picked up again after its connection broke, or the session's GET stream. It opens with
// a priming event, gets the log's events as they come and ends after a complete stream's last event
// (the connection writes it before the end); heartbeats keep the connection alive in between.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/engine/stream.hpp"
#include "http/event_log.hpp"
#include "util/logger.hpp"

namespace harborvault::http {

class ResumableStream final : public EventStream,
                              public EventSink,
                              public std::enable_shared_from_this<ResumableStream> {
 public:
  struct Settings {
    std::shared_ptr<EventLog> log;
    std::chrono::milliseconds interval{std::chrono::seconds(30)};
    Logger logger;
    std::string remoteAddr;
    bool sessionStream = false;  // the GET stream: its end is logged as such
  };
  explicit ResumableStream(Settings settings) : settings(std::move(settings)) {}

  // Carries the log's stream from after `from` on, opening with a priming event that names
  // `primeAt`. Events added from now on are held until the connection opens the stream, so that
  // none is lost in between. False when the log does not know the stream.
  bool Carry(EventPosition from, EventPosition primeAt);
  // Stops carrying (the request was answered before it became a stream).
  void Release();

  // EventStream
  void Opened(const std::shared_ptr<StreamControl>& control) override;
  std::string Opening() override { return opening; }
  std::chrono::milliseconds Interval() const override { return settings.interval; }
  std::string Tick() override { return ": heartbeat\n\n"; }
  void Written(WriteKind kind, const std::string* error) override;
  void Closed(StreamEnd why) override;
  // A request's stream ends with its reply, also when the server stops.
  bool EndsOnStop() const override { return stream == EventLog::kSessionStream; }

  // EventSink
  void Deliver(std::string event) override;
  void Finish() override;

 private:
  // Ends the stream once it is open and Finish has come: the connection writes every event sent
  // before the end. Under mu.
  void endIfDone();

  const Settings settings;
  std::uint64_t stream = 0;
  std::string opening;
  std::mutex mu;
  std::shared_ptr<StreamControl> control;  // guarded by mu; set when the connection opens the stream
  std::vector<std::string> held;           // guarded by mu: events delivered before then
  std::size_t delivered = 0;               // guarded by mu
  std::optional<std::size_t> finishAt;     // guarded by mu: the number of events after which it ends
  bool ending = false;                     // guarded by mu
};

}  // namespace harborvault::http
