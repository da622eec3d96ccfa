// A client end for stdio::Server::Run over two real pipes: the server runs on its own thread with
// its own stop token; the test writes request lines and reads reply lines with a deadline.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "stdio/server.hpp"

namespace harborvault::stdiotest {

// A failing expectation must fail the test, not hang the suite.
inline constexpr std::chrono::seconds kSafetyDeadline{60};

class PipeClient {
 public:
  explicit PipeClient(stdio::Server& server) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    serverIn = in[0];
    toServer = in[1];
    fromServer = out[0];
    serverOut = out[1];
    std::promise<Status> promise;
    result = promise.get_future();
    runner = std::jthread([&server, this, p = std::move(promise)](std::stop_token stop) mutable {
      p.set_value(server.Run(serverIn, serverOut, stop));
    });
  }

  ~PipeClient() {
    runner.request_stop();
    CloseInput();
    if (runner.joinable()) runner.join();
    for (int fd : {serverIn, fromServer, serverOut}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Writes one line (the '\n' is added).
  void SendLine(std::string line) {
    line.push_back('\n');
    SendRaw(line);
  }

  // Writes bytes as they are.
  void SendRaw(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      ssize_t n = ::write(toServer, p, left);
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << "write to server failed";
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  void Send(const boost::json::value& message) { SendLine(boost::json::serialize(message)); }

  // A request with the given id, method and params.
  void Request(const boost::json::value& id, std::string_view method, boost::json::value params = nullptr) {
    boost::json::object m{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) m["params"] = std::move(params);
    Send(m);
  }

  void Call(const boost::json::value& id, std::string_view tool, boost::json::value arguments = nullptr) {
    boost::json::object params{{"name", tool}};
    if (!arguments.is_null()) params["arguments"] = std::move(arguments);
    Request(id, "tools/call", std::move(params));
  }

  // The next line the server wrote, unparsed; nullopt when the output ended or the deadline passed.
  std::optional<std::string> NextLine() {
    auto deadline = std::chrono::steady_clock::now() + kSafetyDeadline;
    for (;;) {
      if (std::size_t nl = pending.find('\n', searched); nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        searched = 0;
        return line;
      }
      searched = pending.size();  // a large reply arrives in many pieces: search each byte once
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << "no reply before the safety deadline";
        return std::nullopt;
      }
      pollfd p{fromServer, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[1 << 16];
      ssize_t n = ::read(fromServer, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }

  // The next reply, parsed.
  boost::json::object Next() {
    std::optional<std::string> line = NextLine();
    if (!line) return {};
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(*line, ec);
    EXPECT_FALSE(ec) << "reply is not JSON: " << line->substr(0, 200);
    EXPECT_TRUE(v.is_object());
    return v.is_object() ? v.get_object() : boost::json::object{};
  }

  // Ends the server's input (the client closes its end of standard input).
  void CloseInput() {
    if (toServer >= 0) {
      ::close(toServer);
      toServer = -1;
    }
  }

  // Ends the server's output from the reading side (the client stops reading).
  void CloseOutputReader() {
    if (fromServer >= 0) {
      ::close(fromServer);
      fromServer = -1;
    }
  }

  void RequestStop() { runner.request_stop(); }

  // What Run returned; fails the test if it has not returned before the deadline.
  std::optional<Status> RunResult() {
    if (result.wait_for(kSafetyDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not return";
      return std::nullopt;
    }
    return result.get();
  }

  bool RunReturned() { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  int serverIn = -1, toServer = -1, fromServer = -1, serverOut = -1;
  std::string pending;
  std::size_t searched = 0;  // pending holds no '\n' before this
  std::future<Status> result;
  std::jthread runner;
};

}  // namespace harborvault::stdiotest
