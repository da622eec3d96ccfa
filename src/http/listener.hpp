// The HTTP server both network transports run on: a listener with a small pool of I/O threads,
// keep-alive connections with whole-request read and whole-response write deadlines, POSTs answered
// on the worker pool, open-ended event streams without a thread of their own, and a graceful stop.
// Only the engine (listener, connection, stream, wire) sees Beast and Asio; a route set hands it a
// request-to-answer function.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/http_message.hpp"
#include "http/stream.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"

namespace harborvault::http {

// Tool calls the HTTP transports run at once; more wait for a free worker. Far above what a client
// keeps in flight, so a slow call never holds up another in practice, while a flood of calls
// cannot start threads without end.
inline constexpr std::size_t kMaxConcurrentCalls = 256;

struct ListenerOptions {
  std::string host;  // empty: every interface
  std::uint16_t port = 0;
  std::chrono::seconds readTimeout{0};   // the whole request, body included; zero: none
  // The request's header, counted like the read timeout from when the connection starts waiting
  // for it (the idle time of a kept-alive connection included); zero: none. A client that sends
  // its header a byte at a time must not hold a connection for ever, also where the body and the
  // answer may take as long as they like.
  std::chrono::milliseconds headerTimeout{0};
  std::chrono::seconds writeTimeout{0};  // the whole answer, counted from the end of the request's header; zero: none
  std::size_t headerLimit = 1 << 20;
  int ioThreads = 2;
  std::size_t workerThreads = kMaxConcurrentCalls;
};

// The answer to one request. Called on an I/O thread for every method but POST, and on a worker
// thread for POST, so that a tool call of minutes never holds up another request.
using RequestHandler = std::function<HttpResponse(HttpRequest&)>;

struct ListenerState;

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

 private:
  explicit HttpListener(std::shared_ptr<ListenerState> state) : state(std::move(state)) {}
  std::shared_ptr<ListenerState> state;
};

}  // namespace harborvault::http
