// The HTTP server both network transports run on: a listener with a small pool of I/O threads,
// keep-alive connections with a deadline for each purpose (reading a request, each write, the wait
// between requests; none while the server itself works on an answer), POSTs answered
// on the worker pool, open-ended event streams without a thread of their own, and a graceful stop.
// Only the engine (http/engine/: listener, connection, stream, wire) sees Beast and Asio; a route
// set hands it a request-to-answer function.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/engine/http_message.hpp"
#include "http/engine/stream.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"

namespace harborvault::http {

// Requests (POSTs) the HTTP transports decode and answer at once; more wait for a free worker. A
// tool call does not keep its worker: it goes on to the route set's call pool, so these stay free
// for pings and the next messages, while a flood of requests cannot start threads without end.
inline constexpr std::size_t kMaxConcurrentCalls = 256;

// What a route set decides from a request's header alone, before its body is read: a refusal
// (a foreign Host or Origin, a missing token) or none. The request has no body.
using HeaderCheck = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

struct ListenerOptions {
  std::string host;  // empty: every interface
  std::uint16_t port = 0;
  std::chrono::seconds readTimeout{0};  // the whole request, body included; zero: none
  // How long a kept-alive connection may wait for its next request's first byte; the read (and
  // header) timeout then counts from that byte. Zero: no wait of its own, the read and header
  // timeouts count from when the connection starts waiting, idle time included. A new
  // connection's first request is always counted from the accept.
  std::chrono::seconds idleTimeout{0};
  // The request's header, counted like the read timeout (from the accept, from the first byte
  // after an idle wait, or with no idle timeout from when the connection starts waiting, idle time
  // included); zero: none. A client that sends its header a byte at a time must not hold a
  // connection for ever, also where the body may take as long as it likes.
  std::chrono::milliseconds headerTimeout{0};
  // Each write: a response (renewed whenever a part of it goes out, so a large answer to a slow
  // but reading client is not cut off), the 100-continue, one piece of an event stream. A client
  // that stops reading for this long is dropped. The time the server takes to make an answer (a
  // tool call of minutes) is not counted. Zero: none.
  std::chrono::seconds writeTimeout{0};
  std::size_t headerLimit = 1 << 20;
  // The largest request body read. A larger declared length is refused with 413 before any of the
  // body is read, a chunked body when it grows past the limit; the connection closes either way.
  std::uint64_t bodyLimit = std::uint64_t{128} << 20;
  HeaderCheck headerCheck;  // none: every header passes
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
  // answer; open streams are left to end by themselves, or with endStreams are ended at once (an
  // event stream carries no pending reply). Waits until no connection is left, or until the
  // deadline ("context deadline exceeded"). No deadline waits as long as it takes.
  Status Shutdown(std::optional<std::chrono::steady_clock::time_point> deadline, bool endStreams = false);
  // Ends the I/O threads; connections still open are dropped. Not to be called on an I/O thread.
  void Stop();
  std::size_t openConnections() const;

 private:
  explicit HttpListener(std::shared_ptr<ListenerState> state) : state(std::move(state)) {}
  std::shared_ptr<ListenerState> state;
};

}  // namespace harborvault::http
