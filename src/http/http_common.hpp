// The HTTP server both network transports run on: a listener with a small pool of I/O threads,
// keep-alive connections with whole-request read and whole-response write deadlines, tool calls on
// worker threads, open-ended event streams without a thread of their own, and a graceful stop.
// Only http_common.cpp sees Beast and Asio; the transports hand it a request-to-answer function.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/http_message.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"

namespace harborvault::http {

enum class StreamEnd {
  ClientGone,     // the client closed or broke the connection
  Ended,          // End was called (the stream's owner raised its done signal)
  ServerStopped,  // End was called because the server stops
  WriteFailed,    // a heartbeat or message could not be written (already reported via Written)
};

enum class WriteKind { Opening, Heartbeat, Message };

// What a stream's owner may do to it from any thread.
class StreamControl {
 public:
  virtual ~StreamControl() = default;
  // Ends the stream at its next turn; the first call decides the reason, later ones do nothing.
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
};

struct ListenerOptions {
  std::string host;  // empty: every interface
  std::uint16_t port = 0;
  std::chrono::seconds readTimeout{0};   // the whole request, body included; zero: none
  std::chrono::seconds writeTimeout{0};  // the whole answer, counted from the end of the request's header; zero: none
  std::size_t headerLimit = 1 << 20;
  int ioThreads = 2;
};

// The answer to one request. Called on an I/O thread for every method but POST, and on a worker
// thread for POST, so that a tool call of minutes never holds up another request.
using RequestHandler = std::function<HttpResponse(HttpRequest&)>;

class HttpListener {
 public:
  // Binds and listens at once. Failures read like "listen tcp 127.0.0.1:8080: bind: address already in use".
  static Result<std::shared_ptr<HttpListener>> Listen(ListenerOptions options, RequestHandler handler, Logger logger);
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  std::uint16_t Port() const;

  // Starts accepting and the I/O threads. onFailure is called once, on an I/O thread, when
  // accepting fails for good.
  void Serve(std::function<void(Error)> onFailure);
  // Graceful stop: no new connections, idle ones closed at once, busy ones after their current
  // answer; open streams are left to end by themselves. Waits until no connection is left, or
  // until the deadline ("context deadline exceeded"). No deadline waits as long as it takes.
  Status Shutdown(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Ends the I/O threads; connections still open are dropped. Not to be called on an I/O thread.
  void Stop();
  std::size_t openConnections() const;

  struct Impl;

 private:
  explicit HttpListener(std::shared_ptr<Impl> impl) : impl(std::move(impl)) {}
  std::shared_ptr<Impl> impl;
};

}  // namespace harborvault::http
