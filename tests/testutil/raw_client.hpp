// A bare TCP client on 127.0.0.1 for the connection tests: it writes exactly the bytes it is given
// (half a request, two requests at once) and reads with a deadline, telling an answer apart from
// the server closing the connection. Every wait has a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace harborvault::testutil {

class RawClient {
 public:
  // receiveBuffer > 0 shrinks the socket's receive buffer before connecting, so that a client that
  // stops reading stalls the server's write soon.
  explicit RawClient(std::uint16_t port, int receiveBuffer = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected; }

  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until what was received (Received) contains needle; false on timeout or when the
  // connection ended first.
  bool ReadUntil(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (received.find(needle) == std::string::npos) {
      if (!readSome(deadline)) return false;
    }
    return true;
  }

  // Reads until at least n bytes were received; false on timeout or when the connection ended first.
  bool ReadAtLeast(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (received.size() < n) {
      if (!readSome(deadline)) return false;
    }
    return true;
  }

  // Reads until the server closes the connection (true) or the timeout passes (false).
  bool ReadUntilClosed(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed) {
      if (!readSome(deadline) && !closed) return false;
    }
    return true;
  }

  std::string received;
  bool closed = false;  // the server ended the connection (orderly or by reset)

 private:
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      return false;
    }
    received.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd = -1;
  bool connected = false;
};

}  // namespace harborvault::testutil
