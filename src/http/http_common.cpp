#include "http/http_common.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "util/json.hpp"
#include "util/strings.hpp"

namespace harborvault::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr SteadyTime kNoDeadline = SteadyTime::max();

// Threads that run the POST handlers. A thread is added whenever no idle one is waiting, so a
// slow tool call never queues another request behind it; threads idle for a while go away.
// Detached threads and shared state let the pool be destroyed from one of its own threads.
class WorkerPool {
 public:
  WorkerPool() : st(std::make_shared<State>()) {}
  ~WorkerPool() {
    std::lock_guard lock(st->mu);
    st->stopped = true;
    st->tasks.clear();
    st->cv.notify_all();
  }
  void Submit(std::function<void()> task) {
    std::lock_guard lock(st->mu);
    if (st->stopped) return;
    st->tasks.push_back(std::move(task));
    if (st->idle >= st->tasks.size()) {
      st->cv.notify_one();
      return;
    }
    std::thread([s = st] { loop(s); }).detach();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    std::size_t idle = 0;
    bool stopped = false;
  };
  static void loop(const std::shared_ptr<State>& s) {
    constexpr auto kIdleLimit = std::chrono::seconds(30);
    std::unique_lock lock(s->mu);
    for (;;) {
      if (s->tasks.empty()) {
        ++s->idle;
        bool woke = s->cv.wait_for(lock, kIdleLimit, [&] { return s->stopped || !s->tasks.empty(); });
        --s->idle;
        if (!woke || (s->stopped && s->tasks.empty())) return;
        if (s->tasks.empty()) continue;
      }
      std::function<void()> task = std::move(s->tasks.front());
      s->tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // its captures go before the lock is taken again
      lock.lock();
    }
  }
  std::shared_ptr<State> st;
};

// The system's text in the program's lower-case style.
std::string errorText(const boost::system::error_code& ec) {
  std::string s = ec.message();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::string peerText(const tcp::socket& s) {
  boost::system::error_code ec;
  tcp::endpoint ep = s.remote_endpoint(ec);
  if (ec) return "";
  const net::ip::address a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// Errors that a busy machine clears up by itself; accepting goes on after a pause.
bool transientAcceptError(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::connection_aborted || ec == net::error::connection_reset ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == net::error::try_again;
}

// Status line and header fields; the length and connection fields are the connection's business.
std::string headerText(const HttpResponse& resp) {
  std::string out = "HTTP/1.1 ";
  out += std::to_string(resp.status);
  out += ' ';
  out += std::string_view(bhttp::obsolete_reason(bhttp::int_to_status(resp.status)));
  out += "\r\n";
  for (const auto& [k, v] : resp.headers.All()) {
    if (json::equalFoldASCII(k, "Content-Length") || json::equalFoldASCII(k, "Connection") ||
        json::equalFoldASCII(k, "Transfer-Encoding") || json::equalFoldASCII(k, "Date")) {
      continue;
    }
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "Date: ";
  out += httpDate();
  out += "\r\n";
  return out;
}

class Connection;

}  // namespace

struct HttpListener::Impl : std::enable_shared_from_this<HttpListener::Impl> {
  Impl(ListenerOptions o, RequestHandler h, Logger l)
      : opts(std::move(o)),
        handler(std::move(h)),
        logger(std::move(l)),
        ioc(std::max(1, opts.ioThreads)),
        acceptStrand(net::make_strand(ioc)),
        acceptor(acceptStrand),
        acceptRetry(acceptStrand) {}
  ~Impl() { stopThreads(); }

  void doAccept();
  void onAccept(const boost::system::error_code& ec, tcp::socket socket);
  void stopThreads();

  ListenerOptions opts;
  RequestHandler handler;
  Logger logger;
  std::function<void(Error)> onFailure;

  // Declared before the I/O context: connections that die with its queued handlers still find them.
  mutable std::mutex mu;
  std::condition_variable cv;            // signalled when a connection goes
  std::unordered_set<Connection*> live;  // guarded by mu
  bool shuttingDown = false;             // guarded by mu
  WorkerPool pool;

  net::io_context ioc;
  net::strand<net::io_context::executor_type> acceptStrand;
  tcp::acceptor acceptor;
  net::steady_timer acceptRetry;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
};

namespace {

// One client connection: read a request, answer it, read the next; or, for an event stream, write
// its pieces until it ends. Owned by its own pending operations (and a running tool call); the
// listener's registry holds only plain pointers for the graceful stop.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpListener::Impl& impl, tcp::socket s)
      : impl(impl),
        socket(std::move(s)),
        readTimer(socket.get_executor()),
        writeTimer(socket.get_executor()),
        tickTimer(socket.get_executor()) {
    remote = peerText(socket);
    std::lock_guard lock(impl.mu);
    impl.live.insert(this);
  }
  // A stream that never saw Closed dies with the listener: its owner is going too and must not be
  // called any more.
  ~Connection() {
    std::lock_guard lock(impl.mu);
    impl.live.erase(this);
    impl.cv.notify_all();
  }

  void Run() {
    net::dispatch(socket.get_executor(), [self = shared_from_this()] { self->doRead(); });
  }

  // Graceful stop: an idle connection closes now, a busy one after its answer, a stream when it ends.
  void Stop() {
    net::post(socket.get_executor(), [self = shared_from_this()] {
      self->stopRequested = true;
      if (self->phase == Phase::Idle) self->closeNow();
    });
  }

  void endStream(StreamEnd why);
  void sendMessage(std::string text) {
    if (phase != Phase::Streaming || streamEnded) return;
    queueWrite(WriteKind::Message, std::move(text));
  }

 private:
  enum class Phase { Idle, Busy, Streaming, Closed };

  void doRead();
  void onHeader(const boost::system::error_code& ec);
  void readBody();
  void onRead(const boost::system::error_code& ec);
  void onReadError(const boost::system::error_code& ec);
  void handle(HttpRequest req);
  void deliver(HttpResponse resp);
  void writeResponse(HttpResponse resp);
  void onWrite(bool close, const boost::system::error_code& ec);
  void writeRawAndClose(std::string text);
  void startStream(HttpResponse resp);
  void startProbe();
  void scheduleTick(SteadyTime at);
  void queueWrite(WriteKind kind, std::string text);
  void doStreamWrite();
  void onStreamWrite(WriteKind kind, const boost::system::error_code& ec);
  void armWriteTimer(SteadyTime deadline);
  void writeLastChunk();
  void closeGracefully();
  void closeNow();

  HttpListener::Impl& impl;
  tcp::socket socket;
  beast::flat_buffer buffer;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser;  // fresh for every request
  net::steady_timer readTimer;
  net::steady_timer writeTimer;
  net::steady_timer tickTimer;
  std::string remote;
  Phase phase = Phase::Idle;
  bool stopRequested = false;
  bool keepAlive = true;
  bool isHead = false;
  unsigned version = 11;
  bool writeTimedOut = false;
  // A timer's wait that had already fired when it was re-armed still runs; the generation tells it
  // that it is stale.
  unsigned readGen = 0;
  unsigned writeGen = 0;
  bool probeFailed = false;       // the client's side closed while a write was pending
  bool finishAfterWrite = false;  // the stream ended while a write was pending: end the body after it
  SteadyTime writeDeadline = kNoDeadline;
  std::string outHead;
  std::string outBody;

  // Event stream state.
  std::shared_ptr<EventStream> stream;
  std::shared_ptr<StreamControl> control;
  bool streamEnded = false;
  bool chunked = true;
  bool headerSent = false;
  bool writing = false;
  std::string pendingHeader;
  std::deque<std::pair<WriteKind, std::string>> writeQueue;
  SteadyTime nextTick{};
  std::array<char, 512> probe{};
};

class Control : public StreamControl {
 public:
  Control(std::weak_ptr<Connection> conn, std::weak_ptr<HttpListener::Impl> impl, net::any_io_executor ex)
      : conn(std::move(conn)), impl(std::move(impl)), ex(std::move(ex)) {}
  void End(StreamEnd why) override {
    if (ended.exchange(true)) return;
    // Posting needs the I/O context alive; the listener's state outlives every queued handler.
    auto keep = impl.lock();
    if (!keep) return;
    net::post(ex, [c = conn, why] {
      if (auto s = c.lock()) s->endStream(why);
    });
  }
  void Send(std::string text) override {
    auto keep = impl.lock();
    if (!keep) return;
    net::post(ex, [c = conn, text = std::move(text)]() mutable {
      if (auto s = c.lock()) s->sendMessage(std::move(text));
    });
  }

 private:
  std::weak_ptr<Connection> conn;
  std::weak_ptr<HttpListener::Impl> impl;
  net::any_io_executor ex;
  std::atomic<bool> ended{false};
};

void Connection::doRead() {
  phase = Phase::Idle;
  if (stopRequested) return closeNow();
  parser.emplace();
  parser->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(impl.opts.headerLimit, std::numeric_limits<std::uint32_t>::max())));
  // The read timeout bounds a request's body, not its size: a large file must get through.
  parser->body_limit(boost::none);
  if (impl.opts.readTimeout.count() > 0) {
    readTimer.expires_after(impl.opts.readTimeout);
    readTimer.async_wait([self = shared_from_this(), gen = ++readGen](const boost::system::error_code& ec) {
      if (!ec && gen == self->readGen) self->closeNow();
    });
  }
  bhttp::async_read_header(
      socket, buffer, *parser,
      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) { self->onHeader(ec); });
}

void Connection::onHeader(const boost::system::error_code& ec) {
  if (ec) return onReadError(ec);
  phase = Phase::Busy;
  writeDeadline =
      impl.opts.writeTimeout.count() > 0 ? std::chrono::steady_clock::now() + impl.opts.writeTimeout : kNoDeadline;
  const auto& msg = parser->get();
  if (msg.version() == 11 && !parser->is_done() &&
      util::ToLowerASCII(std::string_view(msg[bhttp::field::expect])) == "100-continue") {
    outHead = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(socket, net::buffer(outHead),
                     [self = shared_from_this()](const boost::system::error_code& wec, std::size_t) {
                       if (wec) return self->closeNow();
                       self->readBody();
                     });
    return;
  }
  readBody();
}

void Connection::readBody() {
  bhttp::async_read(socket, buffer, *parser,
                   [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) { self->onRead(ec); });
}

void Connection::onReadError(const boost::system::error_code& ec) {
  ++readGen;
  readTimer.cancel();
  if (phase == Phase::Closed) return;
  if (ec == bhttp::error::header_limit) {
    return writeRawAndClose(
        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\n\r\n431 Request Header Fields Too Large");
  }
  if (ec.category() == make_error_code(bhttp::error::bad_target).category() && ec != bhttp::error::end_of_stream &&
      ec != bhttp::error::partial_message) {
    return writeRawAndClose(
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
        "400 Bad Request");
  }
  closeNow();  // the client left, or the read timeout closed the socket
}

void Connection::onRead(const boost::system::error_code& ec) {
  if (ec) return onReadError(ec);
  ++readGen;
  readTimer.cancel();
  auto& msg = parser->get();
  HttpRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  std::string_view path = req.target;
  // An absolute-form target ("http://host/mcp") routes by its path like any other.
  if (path.starts_with("http://") || path.starts_with("https://")) {
    std::size_t slash = path.find('/', path.find("://") + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  req.path = std::string(path.substr(0, path.find('?')));
  req.version = msg.version();
  for (const auto& f : msg) req.headers.Add(f.name_string(), f.value());
  req.body = std::move(msg.body());
  req.remoteAddr = remote;
  keepAlive = msg.keep_alive();
  version = msg.version();
  isHead = req.method == "HEAD";
  parser.reset();

  if (req.method == "POST") {
    // A tool call may run for minutes: answer it on a worker and come back to this strand to write.
    impl.pool.Submit([owner = impl.shared_from_this(), self = shared_from_this(), req = std::move(req)]() mutable {
      self->handle(std::move(req));
    });
    return;
  }
  handle(std::move(req));
}

void Connection::handle(HttpRequest req) {
  HttpResponse resp;
  try {
    resp = impl.handler(req);
  } catch (const std::exception& e) {
    // The handlers turn every failure they expect into an answer; this keeps an unexpected one
    // (an allocation failure, say) to this request instead of the whole server.
    impl.logger.Error("unexpected failure while handling request", {{"error", std::string_view(e.what())}});
    resp = HttpResponse{};
    writePlainError(resp, 500, "Internal Server Error");
  }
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

void Connection::armWriteTimer(SteadyTime deadline) {
  if (deadline == kNoDeadline) return;
  writeTimer.expires_at(deadline);
  writeTimer.async_wait([self = shared_from_this(), gen = ++writeGen](const boost::system::error_code& ec) {
    if (ec || gen != self->writeGen) return;
    self->writeTimedOut = true;
    boost::system::error_code ignored;
    self->socket.close(ignored);
  });
}

void Connection::writeResponse(HttpResponse resp) {
  const bool close = !keepAlive || stopRequested;
  outHead = headerText(resp);
  outHead += "Content-Length: ";
  outHead += std::to_string(resp.body.size());
  outHead += "\r\n";
  if (close) {
    outHead += "Connection: close\r\n";
  } else if (version == 10) {
    outHead += "Connection: keep-alive\r\n";
  }
  outHead += "\r\n";
  outBody = isHead ? std::string() : std::move(resp.body);
  if (std::chrono::steady_clock::now() >= writeDeadline) return closeNow();  // nothing can be delivered any more
  armWriteTimer(writeDeadline);
  std::array<net::const_buffer, 2> bufs{net::buffer(outHead), net::buffer(outBody)};
  net::async_write(socket, bufs, [self = shared_from_this(), close](const boost::system::error_code& ec, std::size_t) {
    self->onWrite(close, ec);
  });
}

void Connection::onWrite(bool close, const boost::system::error_code& ec) {
  ++writeGen;
  writeTimer.cancel();
  std::string().swap(outBody);
  if (ec) return closeNow();
  if (close || stopRequested) return closeGracefully();
  doRead();
}

void Connection::writeRawAndClose(std::string text) {
  phase = Phase::Busy;
  outHead = std::move(text);
  net::async_write(
      socket, net::buffer(outHead),
      [self = shared_from_this()](const boost::system::error_code&, std::size_t) { self->closeGracefully(); });
}

void Connection::startStream(HttpResponse resp) {
  phase = Phase::Streaming;
  stream = std::move(resp.stream);
  chunked = version == 11;
  pendingHeader = headerText(resp);
  if (chunked) {
    pendingHeader += "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n";
  } else {
    pendingHeader += "Connection: close\r\n";  // an HTTP/1.0 stream ends when the connection does
  }
  pendingHeader += "\r\n";
  control = std::make_shared<Control>(weak_from_this(), impl.weak_from_this(), socket.get_executor());
  stream->Opened(control);
  std::string opening = stream->Opening();
  if (!opening.empty()) queueWrite(WriteKind::Opening, std::move(opening));
  startProbe();
  nextTick = std::chrono::steady_clock::now() + stream->Interval();
  scheduleTick(nextTick);
}

// A stream's request is complete, so anything the client sends now is not a request; what counts
// is that its end of the connection stays open.
void Connection::startProbe() {
  socket.async_read_some(net::buffer(probe),
                         [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                           if (self->streamEnded) return;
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
  tickTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->streamEnded) return;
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
    char size[32];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", text.size());
    outHead.append(size, static_cast<std::size_t>(n));
    text += "\r\n";
  }
  outBody = std::move(text);
  if (std::chrono::steady_clock::now() >= writeDeadline) {
    writeTimedOut = true;
    net::post(socket.get_executor(), [self = shared_from_this(), kind = kind] {
      self->onStreamWrite(kind, make_error_code(beast::error::timeout));
    });
    return;
  }
  armWriteTimer(writeDeadline);
  std::array<net::const_buffer, 2> bufs{net::buffer(outHead), net::buffer(outBody)};
  net::async_write(socket, bufs,
                   [self = shared_from_this(), kind = kind](const boost::system::error_code& ec, std::size_t) {
                     self->onStreamWrite(kind, ec);
                   });
}

void Connection::onStreamWrite(WriteKind kind, const boost::system::error_code& ec) {
  writing = false;
  ++writeGen;
  writeTimer.cancel();
  if (streamEnded) {
    if (!finishAfterWrite) return;
    if (ec) return closeNow();
    return writeLastChunk();
  }
  if (ec) {
    const std::string text = writeTimedOut ? std::string("i/o timeout") : errorText(ec);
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
  outHead = "0\r\n\r\n";
  writeTimer.expires_after(std::chrono::seconds(1));
  writeTimer.async_wait([self = shared_from_this(), gen = ++writeGen](const boost::system::error_code& ec) {
    if (!ec && gen == self->writeGen) self->closeNow();
  });
  net::async_write(socket, net::buffer(outHead),
                   [self = shared_from_this()](const boost::system::error_code&, std::size_t) {
                     self->writing = false;
                     ++self->writeGen;
                     self->writeTimer.cancel();
                     self->closeGracefully();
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

}  // namespace

// The accept and retry handlers hold the listener's state by plain pointer: they live in its own
// I/O context, which dies with it, so a strong reference there would keep it alive for ever.
void HttpListener::Impl::doAccept() {
  acceptor.async_accept(net::make_strand(ioc), [self = this](const boost::system::error_code& ec, tcp::socket socket) {
    self->onAccept(ec, std::move(socket));
  });
}

void HttpListener::Impl::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    if (transientAcceptError(ec)) {
      acceptRetry.expires_after(std::chrono::milliseconds(100));
      acceptRetry.async_wait([self = this](const boost::system::error_code& wec) {
        if (!wec) self->doAccept();
      });
      return;
    }
    if (onFailure) onFailure(Error("accept tcp " + opts.host + ":" + std::to_string(port) + ": " + errorText(ec)));
    return;
  }
  {
    std::lock_guard lock(mu);
    if (shuttingDown) {
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);  // heartbeats and small replies go out at once
  std::make_shared<Connection>(*this, std::move(socket))->Run();
  doAccept();
}

void HttpListener::Impl::stopThreads() {
  work.reset();
  ioc.stop();
  for (std::thread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // cannot wait for itself; it ends as soon as this handler returns
    } else if (t.joinable()) {
      t.join();
    }
  }
  threads.clear();
}

Result<std::shared_ptr<HttpListener>> HttpListener::Listen(ListenerOptions options, RequestHandler handler,
                                                           Logger logger) {
  auto impl = std::make_shared<Impl>(std::move(options), std::move(handler), std::move(logger));
  const std::string address = impl->opts.host + ":" + std::to_string(impl->opts.port);
  auto fail = [&](std::string_view step, const boost::system::error_code& ec) -> Error {
    return Error("listen tcp " + address + ": " + std::string(step) + ": " + errorText(ec));
  };
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  std::string host = impl->opts.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) {
    endpoint = tcp::endpoint(net::ip::address_v6::any(), impl->opts.port);
  } else {
    net::ip::address addr = net::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(impl->ioc);
      auto results = resolver.resolve(host, std::to_string(impl->opts.port), ec);
      if (ec || results.empty()) return fail("lookup " + host, ec);
      endpoint = results.begin()->endpoint();
      // "localhost" means 127.0.0.1 first, as clients that resolve it themselves mostly try.
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
          endpoint = entry.endpoint();
          break;
        }
      }
    } else {
      endpoint = tcp::endpoint(addr, impl->opts.port);
    }
  }
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 on this machine: every IPv4 interface instead
    endpoint = tcp::endpoint(net::ip::address_v4::any(), impl->opts.port);
    ec.clear();
    impl->acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  if (endpoint.protocol() == tcp::v6() && host.empty()) impl->acceptor.set_option(net::ip::v6_only(false), ec);
  impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  impl->acceptor.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  impl->port = impl->acceptor.local_endpoint(ec).port();
  return std::shared_ptr<HttpListener>(new HttpListener(std::move(impl)));
}

HttpListener::~HttpListener() {
  impl->stopThreads();
  boost::system::error_code ignored;
  impl->acceptor.close(ignored);
}

std::uint16_t HttpListener::Port() const { return impl->port; }

void HttpListener::Serve(std::function<void(Error)> onFailure) {
  impl->onFailure = std::move(onFailure);
  impl->work.emplace(impl->ioc.get_executor());
  net::post(impl->acceptStrand, [self = impl.get()] { self->doAccept(); });
  for (int i = 0; i < std::max(1, impl->opts.ioThreads); ++i) {
    impl->threads.emplace_back([self = impl.get()] {
      for (;;) {
        try {
          self->ioc.run();
          return;
        } catch (const std::exception& e) {
          // A handler that throws must not end the I/O thread and with it every connection.
          self->logger.Error("unexpected failure in HTTP server", {{"error", std::string_view(e.what())}});
        }
      }
    });
  }
}

Status HttpListener::Shutdown(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::vector<std::shared_ptr<Connection>> current;
  {
    std::lock_guard lock(impl->mu);
    impl->shuttingDown = true;
    for (Connection* c : impl->live) {
      if (auto sp = c->weak_from_this().lock()) current.push_back(std::move(sp));
    }
  }
  if (impl->threads.empty()) {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  } else {
    net::post(impl->acceptStrand, [self = impl.get()] {
      boost::system::error_code ignored;
      self->acceptor.close(ignored);
      self->acceptRetry.cancel();
    });
  }
  for (const auto& c : current) c->Stop();
  current.clear();  // holding them would keep them alive
  std::unique_lock lock(impl->mu);
  auto none = [&] { return impl->live.empty(); };
  if (!deadline) {
    impl->cv.wait(lock, none);
    return {};
  }
  if (!impl->cv.wait_until(lock, *deadline, none)) return Error("context deadline exceeded");
  return {};
}

void HttpListener::Stop() { impl->stopThreads(); }

std::size_t HttpListener::openConnections() const {
  std::lock_guard lock(impl->mu);
  return impl->live.size();
}

}  // namespace harborvault::http
