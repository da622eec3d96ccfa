// One HTTP exchange as the transports' handlers see it: a fully read request and the answer built
// for it. Kept free of Beast and sockets, so that routing and JSON-RPC handling are tested as plain
// functions; the engine (connection.cpp) converts to and from the wire.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harborvault::http {

class EventStream;
class LaterAnswer;

// Header fields in arrival order; names compare without regard to ASCII letter case.
class HeaderList {
 public:
  // The first value under name, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value under name by this one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields; }

 private:
  std::vector<std::pair<std::string, std::string>> fields;
};

struct HttpRequest {
  std::string method;     // as sent, compared exactly ("GET", "POST", ...)
  std::string target;     // path and query as sent
  std::string path;       // the target up to '?'
  unsigned version = 11;  // 10 or 11
  HeaderList headers;
  std::string body;
  std::string remoteAddr;  // the peer, host:port ("[::1]:5000" for IPv6)
};

struct HttpResponse {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  // Set for an event stream: the connection writes the status and headers (at once or with the
  // first piece the stream produces) and then drives the stream until it ends.
  std::shared_ptr<EventStream> stream;
  // Set when the answer is made after the route returned (a tool call waiting for, or running on,
  // the call pool): everything else here is then ignored and the connection waits for this one.
  std::shared_ptr<LaterAnswer> later;
};

// An answer made after its route returned, on whatever thread finishes the work. Give and
// WhenGiven may come in either order; the one that comes second delivers. Given exactly once by
// its maker, also when the work was dropped.
class LaterAnswer {
 public:
  void Give(HttpResponse resp);
  void WhenGiven(std::function<void(HttpResponse)> deliver);

 private:
  std::mutex mu;
  std::optional<HttpResponse> given;            // guarded by mu
  std::function<void(HttpResponse)> deliverTo;  // guarded by mu
};

// The transports' refusal before JSON-RPC processing: the status, "text/plain; charset=utf-8",
// nosniff, and the message plus a line feed as the whole body.
void writePlainError(HttpResponse& w, unsigned status, std::string_view message);

}  // namespace harborvault::http
