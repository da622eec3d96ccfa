// A small HTTP/1.1 client for the transport tests: one keep-alive connection to 127.0.0.1, plain
// requests, and event streams read piece by piece. Every wait has a deadline; a failed or timed-out
// exchange comes back with status 0 and the reason in error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/engine/http_message.hpp"

namespace harborvault::testutil {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientResponse {
  unsigned status = 0;  // 0: no answer (see error)
  http::HeaderList headers;
  std::string body;
  std::string error;
};

class LoopbackClient {
 public:
  explicit LoopbackClient(std::uint16_t port);
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  ClientResponse Send(std::string_view method, std::string_view target, const Headers& headers = {},
                      std::string_view body = {}, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ClientResponse Post(std::string_view target, std::string_view body, const Headers& headers = {}) {
    return Send("POST", target, headers, body);
  }

  // Event streams: sends the request (a GET unless said otherwise) and reads the status and headers
  // (status 0 on timeout).
  ClientResponse OpenStream(std::string_view target, const Headers& headers = {},
                            std::chrono::milliseconds timeout = std::chrono::seconds(20),
                            std::string_view method = "GET", std::string_view body = {});
  // Reads body pieces until the body received so far contains needle; false on timeout or end.
  bool ReadUntil(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads until the server ends the response or the connection; false on timeout.
  bool ReadToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything of the stream's body received so far.
  const std::string& StreamBody() const;
  // True when the stream ended with the last chunk (an orderly end) rather than a broken connection.
  bool StreamEndedCleanly() const;

  // Raw bytes for requests the HTTP writer would not produce; returns what came back until the
  // server closed the connection or the timeout.
  std::string SendRaw(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Drops the connection (the server sees the client leave).
  void Close();
  bool Connected() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl;
};

// A response's headers as "name: value" lines, for failure messages.
std::string DescribeHeaders(const http::HeaderList& headers);

}  // namespace harborvault::testutil
