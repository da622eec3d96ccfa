// The event-stream phase of a connection: after a route answered with a stream, the connection
// writes the stream's pieces (opening, heartbeats, messages) one at a time, watches for the client
// leaving, and ends the body with the last chunk when the stream's owner or the server ends it.
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "http/engine/connection.hpp"
#include "http/engine/wire.hpp"

namespace harborvault::http {
namespace {

// A kept-alive connection may carry one stream after another: work posted for an earlier one finds
// a later generation and is dropped.
class Control : public StreamControl {
 public:
  Control(std::weak_ptr<Connection> conn, std::weak_ptr<ListenerState> listener, net::any_io_executor ex, unsigned gen)
      : conn(std::move(conn)), listener(std::move(listener)), ex(std::move(ex)), gen(gen) {}
  void End(StreamEnd why) override {
    if (ended.exchange(true)) return;
    // Posting needs the I/O context alive; the listener's state outlives every queued handler.
    auto keep = listener.lock();
    if (!keep) return;
    net::post(ex, [c = conn, why, gen = gen] {
      if (auto s = c.lock()) s->endStream(why, gen);
    });
  }
  void Send(std::string text) override {
    auto keep = listener.lock();
    if (!keep) return;
    net::post(ex, [c = conn, text = std::move(text), gen = gen]() mutable {
      if (auto s = c.lock()) s->sendMessage(std::move(text), gen);
    });
  }

 private:
  std::weak_ptr<Connection> conn;
  std::weak_ptr<ListenerState> listener;
  net::any_io_executor ex;
  const unsigned gen;
  std::atomic<bool> ended{false};
};

// What a client may send while a stream answers it: the start of its next request, kept for the
// read that follows the stream. More than this is not a request and is no longer read.
constexpr std::size_t kProbeBytes = 512;
constexpr std::size_t kMaxEarlyBytes = 64 * 1024;
// Pieces that queued up while a write was pending go out together up to this many bytes (a
// larger piece goes alone).
constexpr std::size_t kCoalesceBytes = 256 * 1024;

}  // namespace

void Connection::sendMessage(std::string text, unsigned gen) {
  if (phase != Phase::Streaming || streamEnded || gen != streamGen) return;
  queueWrite(WriteKind::Message, std::move(text));
}

void Connection::endStream(StreamEnd why, unsigned gen) {
  if (gen == streamGen) endStream(why);
}

void Connection::startStream(HttpResponse resp) {
  phase = Phase::Streaming;
  stream = std::move(resp.stream);
  chunked = version == 11;
  pendingHeader = wire::StreamHead(resp, chunked, keepAlive);
  control = std::make_shared<Control>(weak_from_this(), listener.weak_from_this(), socket.get_executor(), ++streamGen);
  stream->Opened(control);
  std::string opening = stream->Opening();
  if (!opening.empty()) writeQueue.emplace_back(WriteKind::Opening, std::move(opening));
  // What the owner sends and ends as it opens (a reply that was ready at once) arrives as work
  // posted before this: the first write waits for it, so that head, reply and end go out together.
  holdWrites = true;
  net::post(socket.get_executor(), [self = shared_from_this(), gen = streamGen] {
    if (gen != self->streamGen) return;
    self->holdWrites = false;
    if (self->phase != Phase::Streaming || self->writing || (self->streamEnded && !self->draining)) return;
    if (!self->writeQueue.empty() || self->draining) self->doStreamWrite();
  });
  startProbe();
  nextTick = std::chrono::steady_clock::now() + stream->Interval();
  scheduleTick(nextTick);
}

// A stream's request is complete, so what counts now is that the client's end of the connection
// stays open. Whatever it sends is the start of its next request (a client that reuses the
// connection as soon as the last chunk arrived): kept in the read buffer for after the stream.
void Connection::startProbe() {
  if (buffer.size() >= kMaxEarlyBytes) return;
  probing = true;
  socket.async_read_some(buffer.prepare(kProbeBytes),
                         [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                           self->probing = false;
                           self->buffer.commit(n);
                           if (self->resumeAfterProbe) return self->resumeAfterStream();
                           if (self->streamEnded || self->phase != Phase::Streaming) return;
                           if (ec) {
                             // A pending write fails on the same broken connection and says why; let it speak first.
                             if (self->writing) {
                               self->probeFailed = true;
                               return;
                             }
                             return self->endStream(StreamEnd::ClientGone);
                           }
                           self->startProbe();
                         });
}

void Connection::scheduleTick(SteadyTime at) {
  tickTimer.expires_at(at);
  tickTimer.async_wait([self = shared_from_this(), gen = streamGen](const boost::system::error_code& ec) {
    if (ec || self->streamEnded || gen != self->streamGen) return;
    if (!self->writing && self->writeQueue.empty()) self->queueWrite(WriteKind::Heartbeat, self->stream->Tick());
    if (self->streamEnded) return;
    auto interval = self->stream->Interval();
    self->nextTick += interval;
    const auto now = std::chrono::steady_clock::now();
    if (self->nextTick <= now) self->nextTick = now + interval;  // ticks missed while writing are dropped
    self->scheduleTick(self->nextTick);
  });
}

void Connection::queueWrite(WriteKind kind, std::string text) {
  if (text.empty()) return;  // an empty chunk would end the body
  writeQueue.emplace_back(kind, std::move(text));
  if (!writing && !holdWrites) doStreamWrite();
}

void Connection::doStreamWrite() {
  writing = true;
  outHead = headerSent ? std::string() : pendingHeader;
  headerSent = true;
  outPieces.clear();
  inFlight.clear();
  // What queued up while the last write was pending goes out in one write.
  std::size_t bytes = 0;
  while (!writeQueue.empty() && (inFlight.empty() || bytes + writeQueue.front().second.size() <= kCoalesceBytes)) {
    auto [kind, text] = std::move(writeQueue.front());
    writeQueue.pop_front();
    bytes += text.size();
    inFlight.push_back(kind);
    if (chunked) outPieces.push_back(wire::ChunkPrefix(text.size()));
    outPieces.push_back(std::move(text));
    if (chunked) outPieces.emplace_back(wire::kChunkSuffix);
  }
  // A stream its owner ended after its last message: the body ends in the same write.
  lastChunkInFlight = draining && writeQueue.empty();
  if (lastChunkInFlight) outPieces.emplace_back(wire::kLastChunk);
  std::vector<net::const_buffer> bufs;
  bufs.reserve(outPieces.size() + 1);
  if (!outHead.empty()) bufs.push_back(net::buffer(outHead));
  for (const std::string& piece : outPieces) bufs.push_back(net::buffer(piece));
  if (lastChunkInFlight && inFlight.empty()) {
    // The last chunk alone: a client that reads nothing any more gets a second to take it.
    ++writeGen;
    writeTimer.expires_after(std::chrono::seconds(1));
    writeTimer.async_wait([self = shared_from_this(), gen = writeGen](const boost::system::error_code& ec) {
      if (!ec && gen == self->writeGen) self->closeNow();
    });
  } else {
    // Each write has the whole write timeout: the stream lives as long as its pieces get through.
    armWriteTimer();
  }
  net::async_write(socket, bufs, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
    self->onStreamWrite(ec);
  });
}

void Connection::onStreamWrite(const boost::system::error_code& ec) {
  writing = false;
  disarmWriteTimer();
  const std::vector<WriteKind> kinds = std::move(inFlight);
  inFlight.clear();
  outPieces.clear();
  if (lastChunkInFlight) {
    lastChunkInFlight = false;
    return finishStream(ec);
  }
  if (streamEnded) {
    // Its owner is told nothing more once the stream is closed; a drain goes on to the last chunk.
    if (!draining) return;
    if (ec) return closeNow();
    return doStreamWrite();
  }
  if (ec) {
    const std::string text = writeTimedOut ? std::string(kWriteTimedOut) : wire::ErrorText(ec);
    bool fatal = false;
    for (WriteKind kind : kinds) {
      stream->Written(kind, &text);
      fatal = fatal || kind != WriteKind::Opening;
    }
    if (fatal) return endStream(StreamEnd::WriteFailed);
  } else {
    for (WriteKind kind : kinds) stream->Written(kind, nullptr);
    if (probeFailed) return endStream(StreamEnd::ClientGone);
  }
  if (!writeQueue.empty() && !streamEnded) doStreamWrite();
}

void Connection::endStream(StreamEnd why) {
  if (phase != Phase::Streaming || streamEnded) return;
  streamEnded = true;
  endedAs = why;
  tickTimer.cancel();
  stream->Closed(why);
  const bool orderly = (why == StreamEnd::Ended || why == StreamEnd::ServerStopped) && chunked && socket.is_open();
  if (!orderly) {
    writeQueue.clear();
    return closeNow();
  }
  // Its owner's end comes after its last message: what it sent is written first. A stop ends at
  // once, dropping what was still queued.
  if (why != StreamEnd::Ended) writeQueue.clear();
  draining = true;
  if (!writing && !holdWrites) return doStreamWrite();
  if (why != StreamEnd::Ended) {
    // The piece being written goes out whole first and the last chunk follows it, unless the
    // client has stopped reading: then the connection goes after a second.
    tickTimer.expires_after(std::chrono::seconds(1));
    tickTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec && self->writing && self->phase == Phase::Streaming) self->closeNow();
    });
  }
}

// The last chunk told the client the stream is over rather than broken.
void Connection::finishStream(const boost::system::error_code& ec) {
  // The stream was the answer to a request like any other: the connection serves on when that
  // request asked for it, as after a JSON answer.
  const bool serveOn =
      !ec && keepAlive && !stopRequested && !probeFailed && endedAs == StreamEnd::Ended && phase == Phase::Streaming;
  if (!serveOn) return closeGracefully();
  stream.reset();
  control.reset();
  headerSent = false;
  draining = false;
  pendingHeader.clear();
  if (!probing) return resumeAfterStream();
  // The probe's read must come back before the next request's read begins.
  resumeAfterProbe = true;
  boost::system::error_code ignored;
  socket.cancel(ignored);
}

void Connection::resumeAfterStream() {
  resumeAfterProbe = false;
  if (phase != Phase::Streaming) return;  // closed meanwhile
  streamEnded = false;
  doRead();
}

}  // namespace harborvault::http
