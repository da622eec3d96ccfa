// The event-stream phase of a connection: after a route answered with a stream, the connection
// writes the stream's pieces (opening, heartbeats, messages) one at a time, watches for the client
// leaving, and ends the body with the last chunk when the stream's owner or the server ends it.
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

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
  if (!opening.empty()) queueWrite(WriteKind::Opening, std::move(opening));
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
  if (!writing) doStreamWrite();
}

void Connection::doStreamWrite() {
  auto [kind, text] = std::move(writeQueue.front());
  writeQueue.pop_front();
  writing = true;
  outHead = headerSent ? std::string() : pendingHeader;
  headerSent = true;
  if (chunked) {
    outHead += wire::ChunkPrefix(text.size());
    text += wire::kChunkSuffix;
  }
  outBody = std::move(text);
  // Each piece has the whole write timeout: the stream lives as long as its pieces get through.
  armWriteTimer();
  std::array<net::const_buffer, 2> bufs{net::buffer(outHead), net::buffer(outBody)};
  net::async_write(socket, bufs,
                   [self = shared_from_this(), kind = kind](const boost::system::error_code& ec, std::size_t) {
                     self->onStreamWrite(kind, ec);
                   });
}

void Connection::onStreamWrite(WriteKind kind, const boost::system::error_code& ec) {
  writing = false;
  disarmWriteTimer();
  if (streamEnded) {
    if (!finishAfterWrite) return;
    if (ec) return closeNow();
    return writeLastChunk();
  }
  if (ec) {
    const std::string text = writeTimedOut ? std::string(kWriteTimedOut) : wire::ErrorText(ec);
    stream->Written(kind, &text);
    if (kind != WriteKind::Opening) return endStream(StreamEnd::WriteFailed);
  } else {
    stream->Written(kind, nullptr);
    if (probeFailed) return endStream(StreamEnd::ClientGone);
  }
  if (!writeQueue.empty() && !streamEnded) doStreamWrite();
}

void Connection::endStream(StreamEnd why) {
  if (phase != Phase::Streaming || streamEnded) return;
  streamEnded = true;
  endedAs = why;
  tickTimer.cancel();
  writeQueue.clear();
  stream->Closed(why);
  const bool orderly =
      (why == StreamEnd::Ended || why == StreamEnd::ServerStopped) && headerSent && chunked && socket.is_open();
  if (!orderly) return closeNow();
  if (writing) {
    // The piece being written goes out whole first and the last chunk follows it, unless the
    // client has stopped reading: then the connection goes after a second.
    finishAfterWrite = true;
    tickTimer.expires_after(std::chrono::seconds(1));
    tickTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec && self->finishAfterWrite && self->writing) self->closeNow();
    });
    return;
  }
  writeLastChunk();
}

// The last chunk tells the client the stream is over rather than broken; a client that reads
// nothing any more gets a second to take it.
void Connection::writeLastChunk() {
  writing = true;
  writeTimer.expires_after(std::chrono::seconds(1));
  writeTimer.async_wait([self = shared_from_this(), gen = ++writeGen](const boost::system::error_code& ec) {
    if (!ec && gen == self->writeGen) self->closeNow();
  });
  net::async_write(socket, net::buffer(wire::kLastChunk),
                   [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                     self->writing = false;
                     ++self->writeGen;
                     self->writeTimer.cancel();
                     // The stream was the answer to a request like any other: the connection serves
                     // on when that request asked for it, as after a JSON answer.
                     const bool serveOn = !ec && self->keepAlive && !self->stopRequested && !self->probeFailed &&
                                          self->endedAs == StreamEnd::Ended && self->phase == Phase::Streaming;
                     if (!serveOn) return self->closeGracefully();
                     self->stream.reset();
                     self->control.reset();
                     self->headerSent = false;
                     self->finishAfterWrite = false;
                     self->pendingHeader.clear();
                     if (!self->probing) return self->resumeAfterStream();
                     // The probe's read must come back before the next request's read begins.
                     self->resumeAfterProbe = true;
                     boost::system::error_code ignored;
                     self->socket.cancel(ignored);
                   });
}

void Connection::resumeAfterStream() {
  resumeAfterProbe = false;
  if (phase != Phase::Streaming) return;  // closed meanwhile
  streamEnded = false;
  doRead();
}

}  // namespace harborvault::http
