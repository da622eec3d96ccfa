// Inside the engine: the listener's shared state and one connection. Not for the route sets, which
// see only listener.hpp and stream.hpp. A connection's members are spread by job: reading and
// answering requests in connection.cpp, the event-stream phase in stream.cpp.
#pragma once

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "http/engine/listener.hpp"
#include "util/worker_pool.hpp"

namespace harborvault::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr SteadyTime kNoDeadline = SteadyTime::max();

class Connection;

// Beast's parser with one refusal of its own. basic_fields keeps a field's name and value lengths
// in 16 bits and throws std::length_error for a longer one from inside the read: the exception
// ended in the I/O thread's loop and the client got no answer until the read timeout closed the
// socket. Such a field is refused here as over the header limit, so it gets its 431 at once,
// whatever the configured limit.
class RequestParser : public bhttp::request_parser<bhttp::string_body> {
 private:
  void on_field_impl(bhttp::field name, beast::string_view nameString, beast::string_view value,
                     boost::system::error_code& ec) override;
};

// Shared by the listener and its connections. Queued handlers and running tool calls hold it, so it
// outlives every connection and its I/O context.
struct ListenerState : std::enable_shared_from_this<ListenerState> {
  ListenerState(ListenerOptions o, RequestHandler h, Logger l);
  ~ListenerState();

  void doAccept();
  void onAccept(const boost::system::error_code& ec, tcp::socket socket);
  void stopThreads();

  ListenerOptions opts;
  RequestHandler handler;
  Logger logger;
  std::function<void(Error)> onFailure;

  // The stop-all registry. Declared before the I/O context: connections that die with its queued
  // handlers still find it.
  mutable std::mutex mu;
  std::condition_variable cv;            // signalled when a connection goes
  std::unordered_set<Connection*> live;  // guarded by mu
  bool shuttingDown = false;             // guarded by mu
  std::shared_ptr<util::WorkerPool> workers;

  net::io_context ioc;
  net::strand<net::io_context::executor_type> acceptStrand;
  tcp::acceptor acceptor;
  net::steady_timer acceptRetry;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
};

// One client connection: read a request, answer it, read the next; or, for an event stream, write
// its pieces until it ends. Owned by its own pending operations (and a running tool call); the
// listener's registry holds only plain pointers for the graceful stop. Every member function runs
// on the connection's strand, except that the worker which answered a request writes the reply and
// starts the next read itself (writeFromWorker): handing the reply back to the strand costs a
// second thread wake-up per request, the largest single cost under load. While a worker holds a
// request no read or write is pending, so only Stop and the timers can run on the strand meanwhile;
// they and the worker take handoffMu.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ListenerState& listener, tcp::socket s);
  // A stream that never saw Closed dies with the listener: its owner is going too and must not be
  // called any more.
  ~Connection();

  void Run();
  // Graceful stop: an idle connection closes now, a busy one after its answer, a stream when it
  // ends (or at once with endStream).
  void Stop(bool endStream = false);

  // From the stream's control (stream.cpp); gen names the stream the work was posted for.
  void endStream(StreamEnd why);
  void endStream(StreamEnd why, unsigned gen);
  void sendMessage(std::string text, unsigned gen);

 private:
  enum class Phase { Idle, Busy, Streaming, Closed };

  // connection.cpp
  void doRead();
  void awaitNextRequest();
  void readHeader();
  void armReadTimer(SteadyTime deadline);
  void onHeader(const boost::system::error_code& ec);
  // The refusals made from the header; true when one was sent and the body will not be read.
  bool refusedByHeader();
  void refuseAndClose(HttpResponse resp);
  void readBody();
  void onRead(const boost::system::error_code& ec);
  void onReadError(const boost::system::error_code& ec);
  void handle(HttpRequest req);
  void answered(HttpResponse resp);
  void deliver(HttpResponse resp);
  bool writeFromWorker(HttpResponse& resp);
  void writeResponse(HttpResponse resp);
  void writeRest(bool close, std::size_t sent);
  void onWriteSome(bool close, std::size_t sent, const boost::system::error_code& ec);
  void onWrite(bool close, const boost::system::error_code& ec);
  void writeRawAndClose(std::string_view text);
  void lingerAndClose();
  void drain();
  // Starts the write timeout for the write about to begin (a part of one); none when it is zero.
  void armWriteTimer();
  void disarmWriteTimer();
  void reportStalledReader();
  void closeGracefully();
  void closeNow();

  // stream.cpp
  void startStream(HttpResponse resp);
  void startProbe();
  void scheduleTick(SteadyTime at);
  void queueWrite(WriteKind kind, std::string text);
  void doStreamWrite();
  void onStreamWrite(const boost::system::error_code& ec);
  void finishStream(const boost::system::error_code& ec);
  // After the last chunk of a stream that answered a kept-alive request: the connection reads the
  // next request, once the probe's read has come back.
  void resumeAfterStream();

  ListenerState& listener;
  std::mutex handoffMu;
  tcp::socket socket;
  beast::flat_buffer buffer;
  std::optional<RequestParser> parser;  // fresh for every request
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
  bool servedOne = false;  // a request was read on this connection: the next waits as idle
  // A timer's wait that had already fired when it was re-armed still runs; the generation tells it
  // that it is stale.
  unsigned readGen = 0;
  unsigned writeGen = 0;
  bool probeFailed = false;        // the client's side closed while a write was pending
  bool draining = false;           // the stream ended in order: write what is queued, then the last chunk
  bool lastChunkInFlight = false;  // the pending write ends the body
  bool holdWrites = false;         // a stream just opened: its first write waits for the owner's first word
  SteadyTime readStarted{};        // when the connection began to wait for the current request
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
  std::vector<std::string> outPieces;  // the pending stream write's chunks, kept alive until it is done
  std::vector<WriteKind> inFlight;     // what the pending stream write carries, in order
  SteadyTime nextTick{};
  StreamEnd endedAs = StreamEnd::ClientGone;
  unsigned streamGen = 0;         // which stream a control's posted work belongs to
  bool probing = false;           // a probe read is pending on the socket
  bool resumeAfterProbe = false;  // the stream is over: read the next request once the probe returns
};

}  // namespace harborvault::http
