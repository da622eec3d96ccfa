/*
 * Numbers, frames and keeps a session's events, and passes each to the sink attached to its
 * stream. All streams share one sequence counter and one deque, so eviction goes by age across the
 * session, while each stream's entry counts how many of its events remain. Append stores and
 * delivers; Attach replays from the same deque. Public calls lock mu, which is not recursive, so a
 * sink must not call back into the log; evict and forgetIfDone expect it held.
 */
#include "http/event_log.hpp"

#include <charconv>

namespace harborvault::http {
namespace {

std::optional<std::uint64_t> parseNumber(std::string_view s) {
  // The largest 64-bit value has 20 digits; a 20-digit number beyond it is refused by from_chars.
  // Signs, spaces and trailing characters fail too, as the whole text must be consumed.
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string EventID(EventPosition p) { return std::to_string(p.stream) + "-" + std::to_string(p.seq); }

std::optional<EventPosition> ParseEventID(std::string_view id) {
  // Splits at the first dash: "3-17" is stream 3, event 17, while "3-1-7" fails because "1-7" is
  // not a number.
  std::size_t dash = id.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::optional<std::uint64_t> stream = parseNumber(id.substr(0, dash));
  std::optional<std::uint64_t> seq = parseNumber(id.substr(dash + 1));
  if (!stream || !seq) return std::nullopt;
  return EventPosition{*stream, *seq};
}

std::string FrameEvent(std::string_view id, std::string_view data) {
  std::string out;
  out.reserve(id.size() + data.size() + 16);
  out += "id: ";
  out += id;
  out += '\n';
  // A line break inside the data would end the field; each line gets a field of its own and the
  // client joins them again with line feeds.
  while (true) {
    // "a\r\nb" becomes "data: a\ndata: b\n"; empty data still yields one empty data field.
    std::size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += "data: ";
    out += line;
    out += '\n';
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  // The blank line ends the event; without it the client would go on collecting fields.
  out += '\n';
  return out;
}

std::string PrimingEvent(EventPosition p) {
  return "id: " + EventID(p) + "\nretry: " + std::to_string(kEventRetryMillis) + "\ndata: \n\n";
}

EventLog::EventLog(std::size_t maxEvents, std::size_t maxBytes) : maxEvents(maxEvents), maxBytes(maxBytes) {
  // The session stream exists from the start and is never erased, so it can be attached to without
  // OpenStream.
  streams[kSessionStream] = StreamState{};
}

EventPosition EventLog::OpenStream() {
  std::lock_guard lock(mu);
  // The priming event takes a number but is not stored; resuming from it replays everything of the
  // stream still kept.
  EventPosition p{nextStream++, nextSeq++};
  streams[p.stream] = StreamState{};
  return p;
}

EventPosition EventLog::SessionMark() {
  std::lock_guard lock(mu);
  return EventPosition{kSessionStream, nextSeq++};
}

std::optional<EventPosition> EventLog::Append(std::uint64_t stream, std::string_view message, bool last) {
  std::lock_guard lock(mu);
  auto it = streams.find(stream);
  if (it == streams.end() || it->second.complete) return std::nullopt;
  StreamState& st = it->second;
  EventPosition p{stream, nextSeq++};
  std::string text = FrameEvent(EventID(p), message);
  std::shared_ptr<EventSink> sink = st.sink.lock();
  // The session stream ignores last, since it has to outlive any single answer.
  if (last && stream != kSessionStream) st.complete = true;
  if (!closed) {
    bytes += text.size();
    ++st.kept;
    events.push_back(Stored{p, sink ? text : std::move(text)});
  }
  if (sink) {
    sink->Deliver(std::move(text));  // copied above when it is also kept
    if (st.complete) sink->Finish();
  }
  // Runs after delivery, so even an event too large to keep reaches its carrier. It may erase this
  // stream's entry, so st must not be used from here on.
  evict();
  // After Close nothing is kept, so evict has nothing to drop and a completed stream without a
  // carrier is forgotten here.
  if (closed) forgetIfDone(stream);
  return p;
}

void EventLog::Complete(std::uint64_t stream) {
  std::lock_guard lock(mu);
  auto it = streams.find(stream);
  if (it == streams.end() || it->second.complete || stream == kSessionStream) return;
  it->second.complete = true;
  if (std::shared_ptr<EventSink> sink = it->second.sink.lock()) sink->Finish();
  forgetIfDone(stream);
}

bool EventLog::Attach(EventPosition after, const std::shared_ptr<EventSink>& sink) {
  std::lock_guard lock(mu);
  auto it = streams.find(after.stream);
  if (it == streams.end()) return false;
  // Replay and switch happen under one lock, so a concurrent Append can neither slip between
  // replayed events nor be missed. The log holds the sink weakly; its owner must keep it alive.
  it->second.sink = sink;
  for (const Stored& e : events) {
    if (e.pos.stream == after.stream && e.pos.seq > after.seq) sink->Deliver(e.text);
  }
  if (it->second.complete) sink->Finish();
  return true;
}

void EventLog::Detach(std::uint64_t stream, const EventSink* sink) {
  std::lock_guard lock(mu);
  auto it = streams.find(stream);
  if (it == streams.end()) return;
  std::shared_ptr<EventSink> current = it->second.sink.lock();
  // A carrier that was already replaced may detach late; the comparison keeps it from removing its
  // successor.
  if (current && current.get() != sink) return;
  it->second.sink.reset();
  forgetIfDone(stream);
}

std::vector<std::string> EventLog::EventsAfter(EventPosition after) const {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  for (const Stored& e : events) {
    if (e.pos.stream == after.stream && e.pos.seq > after.seq) out.push_back(e.text);
  }
  return out;
}

void EventLog::Close() {
  std::lock_guard lock(mu);
  closed = true;
  events.clear();
  bytes = 0;
  for (auto it = streams.begin(); it != streams.end();) {
    it->second.kept = 0;
    // Unfinished or still carried streams stay, so that later events can reach their sinks;
    // forgetIfDone removes them once they are done.
    if (it->first != kSessionStream && it->second.complete && it->second.sink.expired()) {
      it = streams.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t EventLog::Size() const {
  std::lock_guard lock(mu);
  return events.size();
}

std::size_t EventLog::Bytes() const {
  std::lock_guard lock(mu);
  return bytes;
}

void EventLog::evict() {
  // Either limit alone triggers eviction: with 1000 allowed, the 1001st event pushes out the
  // oldest. One event larger than maxBytes empties the log, itself included.
  while (!events.empty() && (events.size() > maxEvents || bytes > maxBytes)) {
    Stored& oldest = events.front();
    bytes -= oldest.text.size();
    const std::uint64_t stream = oldest.pos.stream;
    events.pop_front();
    // The count must drop before forgetIfDone, which erases a stream only at zero.
    if (auto it = streams.find(stream); it != streams.end()) --it->second.kept;
    forgetIfDone(stream);
  }
}

// A complete stream nobody carries and of which nothing is kept can no longer be resumed.
void EventLog::forgetIfDone(std::uint64_t stream) {
  if (stream == kSessionStream) return;
  auto it = streams.find(stream);
  if (it != streams.end() && it->second.complete && it->second.kept == 0 && it->second.sink.expired()) {
    streams.erase(it);
  }
}

}  // namespace harborvault::http
