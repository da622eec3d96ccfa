#include "http/engine/connection.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <limits>

#include "http/engine/wire.hpp"
#include "util/strings.hpp"

namespace harborvault::http {
namespace {

std::string peerText(const tcp::socket& s) {
  boost::system::error_code ec;
  tcp::endpoint ep = s.remote_endpoint(ec);
  if (ec) return "";
  const net::ip::address a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// The response's head and body past the first `sent` bytes.
std::array<net::const_buffer, 2> Remaining(const std::string& head, const std::string& body, std::size_t sent) {
  if (sent < head.size()) return {net::buffer(head) + sent, net::buffer(body)};
  return {net::const_buffer(), net::buffer(body) + (sent - head.size())};
}

}  // namespace

void RequestParser::on_field_impl(bhttp::field name, beast::string_view nameString, beast::string_view value,
                                  boost::system::error_code& ec) {
  // basic_fields stores the name with ": " and the value with "\r\n" in a 16-bit length.
  constexpr std::size_t kLongest = std::numeric_limits<std::uint16_t>::max() - 2;
  if (nameString.size() > kLongest || value.size() > kLongest) {
    ec = bhttp::error::header_limit;
    return;
  }
  get().insert(name, nameString, value);
}

Connection::Connection(ListenerState& l, tcp::socket s)
    : listener(l),
      socket(std::move(s)),
      readTimer(socket.get_executor()),
      writeTimer(socket.get_executor()),
      tickTimer(socket.get_executor()) {
  remote = peerText(socket);
  // Only the worker's direct write uses the synchronous calls; it must see "would block" instead
  // of waiting on a slow reader. Asynchronous operations are unaffected.
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  std::lock_guard lock(listener.mu);
  listener.live.insert(this);
}

Connection::~Connection() {
  std::lock_guard lock(listener.mu);
  listener.live.erase(this);
  listener.cv.notify_all();
}

void Connection::Run() {
  net::dispatch(socket.get_executor(), [self = shared_from_this()] { self->doRead(); });
}

void Connection::Stop(bool endStream) {
  net::post(socket.get_executor(), [self = shared_from_this(), endStream] {
    std::lock_guard lock(self->handoffMu);
    self->stopRequested = true;
    if (self->phase == Phase::Idle) self->closeNow();
    if (endStream && self->phase == Phase::Streaming && !self->streamEnded && self->stream->EndsOnStop()) {
      self->endStream(StreamEnd::ServerStopped);
    }
  });
}

void Connection::doRead() {
  phase = Phase::Idle;
  if (stopRequested) return closeNow();
  parser.emplace();
  parser->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(listener.opts.headerLimit, std::numeric_limits<std::uint32_t>::max())));
  // The body's limit is set once the header has passed its checks (onHeader).
  parser->body_limit(boost::none);
  // A pipelined request has begun already; a new connection's first one counts from the accept.
  const bool waitsAsIdle = servedOne && buffer.size() == 0 && listener.opts.idleTimeout.count() > 0;
  servedOne = true;
  if (waitsAsIdle) return awaitNextRequest();
  readStarted = std::chrono::steady_clock::now();
  readHeader();
}

// Between two requests of a kept-alive connection only the idle timeout counts; the request's own
// read timeout starts with its first byte, so a client that pauses between calls does not lose
// part of the next request's time.
void Connection::awaitNextRequest() {
  armReadTimer(std::chrono::steady_clock::now() + listener.opts.idleTimeout);
  socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
    if (self->phase != Phase::Idle) return;  // closed meanwhile
    if (ec) return self->closeNow();
    self->readStarted = std::chrono::steady_clock::now();
    self->readHeader();
  });
}

void Connection::readHeader() {
  SteadyTime deadline = kNoDeadline;
  if (listener.opts.readTimeout.count() > 0) deadline = readStarted + listener.opts.readTimeout;
  if (listener.opts.headerTimeout.count() > 0) deadline = std::min(deadline, readStarted + listener.opts.headerTimeout);
  armReadTimer(deadline);
  bhttp::async_read_header(
      socket, buffer, *parser,
      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) { self->onHeader(ec); });
}

void Connection::armReadTimer(SteadyTime deadline) {
  ++readGen;  // a wait armed before no longer counts
  if (deadline == kNoDeadline) {
    readTimer.cancel();
    return;
  }
  readTimer.expires_at(deadline);
  readTimer.async_wait([self = shared_from_this(), gen = readGen](const boost::system::error_code& ec) {
    if (ec) return;
    std::lock_guard lock(self->handoffMu);
    if (gen == self->readGen) self->closeNow();
  });
}

void Connection::onHeader(const boost::system::error_code& ec) {
  if (ec) return onReadError(ec);
  phase = Phase::Busy;
  // The header is in: from here only the read timeout, still counted from the start, bounds the body.
  if (listener.opts.headerTimeout.count() > 0) {
    armReadTimer(listener.opts.readTimeout.count() > 0 ? readStarted + listener.opts.readTimeout : kNoDeadline);
  }
  if (refusedByHeader()) return;
  const auto& msg = parser->get();
  if (msg.version() == 11 && !parser->is_done() &&
      util::ToLowerASCII(std::string_view(msg[bhttp::field::expect])) == "100-continue") {
    armWriteTimer();
    net::async_write(socket, net::buffer(wire::kContinue),
                     [self = shared_from_this()](const boost::system::error_code& wec, std::size_t) {
                       self->disarmWriteTimer();
                       if (wec) return self->closeNow();
                       self->readBody();
                     });
    return;
  }
  readBody();
}

namespace {

HttpResponse bodyTooLarge(std::uint64_t limit) {
  HttpResponse w;
  writePlainError(w, 413, "Request body too large (limit " + std::to_string(limit) + " bytes)");
  return w;
}

}  // namespace

// A request whose header already decides its refusal gets it before a byte of its body is read,
// so that a client without the right to be served cannot make the server take in (and hold)
// whatever it sends. A request without a body goes the usual way, refusals included: its
// connection stays usable.
bool Connection::refusedByHeader() {
  if (parser->is_done()) return false;
  const auto& msg = parser->get();
  std::optional<HttpResponse> refusal;
  if (listener.opts.headerCheck) refusal = listener.opts.headerCheck(wire::HeadOf(msg, remote));
  if (!refusal) {
    const boost::optional<std::uint64_t> length = parser->content_length();
    if (length && *length > listener.opts.bodyLimit) refusal = bodyTooLarge(listener.opts.bodyLimit);
  }
  if (!refusal) {
    parser->body_limit(listener.opts.bodyLimit);  // a chunked body is counted as it comes
    return false;
  }
  refuseAndClose(std::move(*refusal));
  return true;
}

void Connection::refuseAndClose(HttpResponse resp) {
  ++readGen;
  readTimer.cancel();
  version = parser ? parser->get().version() : 11;
  isHead = parser && parser->get().method() == bhttp::verb::head;
  keepAlive = false;
  parser.reset();
  phase = Phase::Busy;
  outHead = wire::ResponseHead(resp, resp.body.size(), {.version = version, .close = true});
  outBody = isHead ? std::string() : std::move(resp.body);
  armWriteTimer();
  net::async_write(socket, Remaining(outHead, outBody, 0),
                   [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                     self->disarmWriteTimer();
                     std::string().swap(self->outBody);
                     if (ec) return self->closeNow();
                     self->lingerAndClose();
                   });
}

void Connection::readBody() {
  bhttp::async_read(
      socket, buffer, *parser,
      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) { self->onRead(ec); });
}

void Connection::onReadError(const boost::system::error_code& ec) {
  ++readGen;
  readTimer.cancel();
  if (phase == Phase::Closed) return;
  if (ec == bhttp::error::header_limit) return writeRawAndClose(wire::kHeaderTooLarge);
  if (ec == bhttp::error::body_limit) return refuseAndClose(bodyTooLarge(listener.opts.bodyLimit));
  if (ec.category() == make_error_code(bhttp::error::bad_target).category() && ec != bhttp::error::end_of_stream &&
      ec != bhttp::error::partial_message) {
    return writeRawAndClose(wire::kBadRequest);
  }
  closeNow();  // the client left, or the read timeout closed the socket
}

void Connection::onRead(const boost::system::error_code& ec) {
  if (ec) return onReadError(ec);
  ++readGen;
  readTimer.cancel();
  auto& msg = parser->get();
  HttpRequest req = wire::ToRequest(msg, remote);
  keepAlive = msg.keep_alive();
  version = msg.version();
  isHead = req.method == "HEAD";
  parser.reset();

  if (req.method == "POST") {
    // Decoding a large body takes a while: do it on a worker, never on an I/O thread. A tool call
    // then goes on to the call pool and its answer comes later (LaterAnswer).
    listener.workers->Submit([owner = listener.shared_from_this(), self = shared_from_this(),
                              req = std::move(req)]() mutable { self->handle(std::move(req)); });
    return;
  }
  handle(std::move(req));
}

void Connection::handle(HttpRequest req) {
  HttpResponse resp;
  try {
    resp = listener.handler(req);
  } catch (const std::exception& e) {
    // The handlers turn every failure they expect into an answer; this keeps an unexpected one
    // (an allocation failure, say) to this request instead of the whole server.
    listener.logger.Error("unexpected failure while handling request", {{"error", std::string_view(e.what())}});
    resp = HttpResponse{};
    writePlainError(resp, 500, "Internal Server Error");
  }
  if (resp.later) {
    std::shared_ptr<LaterAnswer> later = std::move(resp.later);
    // Holds the listener's state too: the answer may come from a call that outlives the listener.
    later->WhenGiven([owner = listener.shared_from_this(), self = shared_from_this()](HttpResponse r) {
      self->answered(std::move(r));
    });
    return;
  }
  answered(std::move(resp));
}

void Connection::answered(HttpResponse resp) {
  if (!resp.stream && writeFromWorker(resp)) return;
  net::dispatch(socket.get_executor(),
                [self = shared_from_this(), resp = std::move(resp)]() mutable { self->deliver(std::move(resp)); });
}

void Connection::deliver(HttpResponse resp) {
  if (phase == Phase::Closed) {
    if (resp.stream) resp.stream->Closed(StreamEnd::ClientGone);
    return;
  }
  if (resp.stream) return startStream(std::move(resp));
  writeResponse(std::move(resp));
}

void Connection::armWriteTimer() {
  ++writeGen;  // a wait armed before no longer counts
  if (listener.opts.writeTimeout.count() <= 0) return;
  writeTimer.expires_after(listener.opts.writeTimeout);
  writeTimer.async_wait([self = shared_from_this(), gen = writeGen](const boost::system::error_code& ec) {
    if (ec) return;
    std::lock_guard lock(self->handoffMu);
    if (gen != self->writeGen || self->phase == Phase::Closed) return;
    self->writeTimedOut = true;
    boost::system::error_code ignored;
    self->socket.close(ignored);
  });
}

void Connection::disarmWriteTimer() {
  ++writeGen;
  writeTimer.cancel();
}

// An answer's client that stopped reading: said once, quietly, as nothing on the server failed.
// An event stream's own report (a failed heartbeat) speaks for it instead.
void Connection::reportStalledReader() {
  if (!writeTimedOut) return;
  listener.logger.Warn("dropped client that stopped reading",
                       {{"remote_addr", remote}, {"timeout", std::chrono::nanoseconds(listener.opts.writeTimeout)}});
}

// Called on the worker (or the strand) that made the response. Returns false when the strand must
// deliver it: the connection is stopping or closed. Otherwise the reply is written with
// non-blocking sends; what the socket does not take at once is left to the strand with the write
// timeout, and a reply sent whole is followed by the next read from here.
bool Connection::writeFromWorker(HttpResponse& resp) {
  std::lock_guard lock(handoffMu);
  if (phase != Phase::Busy || stopRequested) return false;
  const bool close = !keepAlive;
  outHead = wire::ResponseHead(resp, resp.body.size(), {.version = version, .close = close});
  outBody = isHead ? std::string() : std::move(resp.body);
  const std::size_t total = outHead.size() + outBody.size();
  std::size_t sent = 0;
  boost::system::error_code ec;
  while (sent < total) {
    sent += socket.write_some(Remaining(outHead, outBody, sent), ec);
    if (ec) break;
  }
  if (ec && ec != net::error::would_block && ec != net::error::try_again) {
    closeNow();
    return true;
  }
  if (sent < total) {
    net::dispatch(socket.get_executor(), [self = shared_from_this(), close, sent] { self->writeRest(close, sent); });
    return true;
  }
  std::string().swap(outBody);
  if (close) {
    closeGracefully();
  } else {
    doRead();
  }
  return true;
}

void Connection::writeResponse(HttpResponse resp) {
  const bool close = !keepAlive || stopRequested;
  outHead = wire::ResponseHead(resp, resp.body.size(), {.version = version, .close = close});
  outBody = isHead ? std::string() : std::move(resp.body);
  writeRest(close, 0);
}

// Written a part at a time, each part under a fresh write timeout: a client that keeps reading
// gets a large answer however long it takes, one that stops is dropped.
void Connection::writeRest(bool close, std::size_t sent) {
  if (phase == Phase::Closed) return;
  armWriteTimer();
  socket.async_write_some(Remaining(outHead, outBody, sent),
                          [self = shared_from_this(), close, sent](const boost::system::error_code& ec, std::size_t n) {
                            self->onWriteSome(close, sent + n, ec);
                          });
}

void Connection::onWriteSome(bool close, std::size_t sent, const boost::system::error_code& ec) {
  if (!ec && sent < outHead.size() + outBody.size()) return writeRest(close, sent);
  onWrite(close, ec);
}

void Connection::onWrite(bool close, const boost::system::error_code& ec) {
  disarmWriteTimer();
  std::string().swap(outBody);
  if (ec) {
    reportStalledReader();
    return closeNow();
  }
  if (close || stopRequested) return closeGracefully();
  doRead();
}

void Connection::writeRawAndClose(std::string_view text) {
  phase = Phase::Busy;
  armWriteTimer();
  net::async_write(socket, net::buffer(text),
                   [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                     self->disarmWriteTimer();
                     if (ec) return self->closeNow();
                     self->lingerAndClose();
                   });
}

// A refusal the parser decided usually comes while the client is still sending (the rest of an
// oversized header, the body): closing with unread input resets the connection, and the client's
// system then drops the refusal it had not yet read. So the sending side is shut and whatever
// still arrives is read and dropped until the client closes too, for a short while at most.
void Connection::lingerAndClose() {
  if (phase == Phase::Closed) return;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  armReadTimer(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  drain();
}

void Connection::drain() {
  buffer.clear();
  socket.async_read_some(buffer.prepare(64 * 1024),
                         [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                           if (ec) return self->closeNow();
                           self->drain();
                         });
}

void Connection::closeGracefully() {
  if (phase == Phase::Closed) return;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  closeNow();
}

void Connection::closeNow() {
  if (phase == Phase::Closed) return;
  if (phase == Phase::Streaming && !streamEnded) {
    streamEnded = true;
    stream->Closed(StreamEnd::ClientGone);
  }
  phase = Phase::Closed;
  readTimer.cancel();
  writeTimer.cancel();
  tickTimer.cancel();
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace harborvault::http
