// The built binary's HTTP deadlines, set short on its command line: a tool call may take longer than
// the write timeout, an event stream lives on its heartbeats, and a client that stops reading is
// dropped without harm to the others. Real sockets on 127.0.0.1, real commands in a sandbox.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/e2e_util.hpp"
#include "testutil/raw_client.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::RawClient;

std::string post(std::uint16_t port, const std::string& body, std::string_view connection = "close") {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: " + std::string(connection) +
         "\r\nAccept: application/json\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The JSON body after the head of one complete answer.
boost::json::object bodyOf(const std::string& answer) {
  std::size_t at = answer.find("\r\n\r\n");
  if (at == std::string::npos) return {};
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(std::string_view(answer).substr(at + 4), ec);
  return !ec && v.is_object() ? v.as_object() : boost::json::object{};
}

TEST(HTTPDeadlines, ACallLongerThanTheWriteTimeoutIsAnswered) {
  ServedBinary server("http", {"-http-disable-session", "-http-write-timeout=1", "-http-read-timeout=1"});
  ASSERT_NE(server.port, 0) << server.err;
  RawClient c(server.port);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.Write(
      post(server.port, ToolCall(2, "execute_command", {{"command", "sleep"}, {"args", boost::json::array{"3"}}}))));
  ASSERT_TRUE(c.ReadUntilClosed(30s)) << c.received;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_TRUE(c.received.starts_with("HTTP/1.1 200 OK\r\n")) << c.received;
  boost::json::object reply = bodyOf(c.received);
  ASSERT_TRUE(reply.contains("result")) << c.received;
  EXPECT_EQ(reply.at("result").as_object().if_contains("isError"), nullptr) << c.received;
  EXPECT_NE(c.received.find("exit_code"), std::string::npos) << c.received;
}

TEST(HTTPDeadlines, AKeptAliveConnectionWaitsTheIdleTimeoutNotTheReadTimeout) {
  ServedBinary server("http", {"-http-disable-session", "-http-read-timeout=30", "-http-idle-timeout=1"});
  ASSERT_NE(server.port, 0) << server.err;
  RawClient c(server.port);
  ASSERT_TRUE(c.Write(post(server.port, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "keep-alive")));
  ASSERT_TRUE(c.ReadUntil("\"result\"")) << c.received;
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.ReadUntilClosed(20s)) << "an idle connection outlived its idle timeout";
  EXPECT_LT(std::chrono::steady_clock::now() - answered, 15s);
}

TEST(HTTPDeadlines, AGetStreamOutlivesTheWriteTimeoutOnItsHeartbeats) {
  ServedBinary server("http", {"-http-disable-session", "-http-write-timeout=1", "-http-sse-heartbeat=1"});
  ASSERT_NE(server.port, 0) << server.err;
  RawClient c(server.port);
  ASSERT_TRUE(c.Write("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
                      "\r\nAccept: text/event-stream\r\n\r\n"));
  const auto start = std::chrono::steady_clock::now();
  // Four heartbeats a second apart: the stream lives well past the write timeout.
  const std::string beat = ": heartbeat\n\n";
  auto beats = [&] {
    std::size_t n = 0;
    for (std::size_t at = c.received.find(beat); at != std::string::npos; at = c.received.find(beat, at + 1)) ++n;
    return n;
  };
  while (beats() < 4) {
    ASSERT_TRUE(c.ReadAtLeast(c.received.size() + 1, 10s)) << "stream ended: " << c.received;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(c.received.starts_with("HTTP/1.1 200 OK\r\n")) << c.received;
  EXPECT_FALSE(c.closed);
  EXPECT_EQ(server.Count("failed to send heartbeat"), 0u) << server.err;
}

TEST(HTTPDeadlines, AClientThatStopsReadingIsDroppedAndTheServerGoesOn) {
  ServedBinary server("http", {"-http-disable-session", "-http-write-timeout=1", "-max-read-bytes=16777216",
                               "-max-reply-bytes=67108864"});
  ASSERT_NE(server.port, 0) << server.err;
  {
    std::ofstream big(server.box / "big.txt", std::ios::binary);
    big << std::string(12u << 20, 'x');
  }
  // A reply of more than 24 MiB (the text and its structured copy) to a client that reads nothing:
  // far more than both sockets' buffers hold.
  RawClient stalled(server.port, 4096);
  ASSERT_TRUE(stalled.Write(post(server.port, ToolCall(2, "read_file", {{"path", "big.txt"}}))));
  ReadUntil(server.child.err, "dropped client that stopped reading", server.err, 30s);
  ASSERT_EQ(server.Count("dropped client that stopped reading"), 1u) << server.err;

  RawClient other(server.port);
  ASSERT_TRUE(other.Write(post(server.port, R"({"jsonrpc":"2.0","id":3,"method":"ping"})")));
  ASSERT_TRUE(other.ReadUntilClosed(20s));
  EXPECT_TRUE(other.received.starts_with("HTTP/1.1 200 OK\r\n")) << other.received;

  // The stalled client finds its connection gone once it reads again, with the reply cut short.
  ASSERT_TRUE(stalled.ReadUntilClosed(60s));
  EXPECT_LT(stalled.received.size(), 24u << 20);
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.err.find("\"level\":\"ERROR\""), std::string::npos) << server.err;
}

}  // namespace
}  // namespace harborvault::e2e
