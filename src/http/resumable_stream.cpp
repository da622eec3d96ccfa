#include "http/resumable_stream.hpp"

namespace harborvault::http {

bool ResumableStream::Carry(EventPosition from, EventPosition primeAt) {
  stream = from.stream;
  opening = PrimingEvent(primeAt);
  return settings.log->Attach(from, shared_from_this());
}

void ResumableStream::Release() { settings.log->Detach(stream, this); }

void ResumableStream::Opened(const std::shared_ptr<StreamControl>& c) {
  std::lock_guard lock(mu);
  control = c;
  for (std::string& event : held) control->Send(std::move(event));
  held.clear();
  endIfDone();
}

void ResumableStream::Deliver(std::string event) {
  std::lock_guard lock(mu);
  ++delivered;
  if (control) {
    control->Send(std::move(event));
  } else {
    held.push_back(std::move(event));
  }
}

void ResumableStream::Finish() {
  std::lock_guard lock(mu);
  finishAt = delivered;
  endIfDone();
}

void ResumableStream::Written(WriteKind kind, const std::string* error) {
  if (error && kind == WriteKind::Heartbeat) settings.logger.Error("failed to send heartbeat", {{"error", *error}});
}

// The connection writes what was sent before it ends the stream, so the end follows the last
// event at once: the reply and the stream's end go out together.
void ResumableStream::endIfDone() {
  if (!control || ending || !finishAt) return;
  ending = true;
  control->End(StreamEnd::Ended);
}

void ResumableStream::Closed(StreamEnd why) {
  settings.log->Detach(stream, this);
  if (settings.sessionStream && why == StreamEnd::ClientGone) {
    settings.logger.Info("SSE stream connection closed", {{"remote_addr", settings.remoteAddr}});
  }
}

}  // namespace harborvault::http
