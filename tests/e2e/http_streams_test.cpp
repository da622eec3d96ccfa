// The HTTP transport's event streams in the built binary, over real HTTP on 127.0.0.1: the GET
// stream belongs to a session and opens at once, and a tool call's reply stream whose connection
// the client dropped is picked up again with Last-Event-ID, the reply included.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include "e2e/e2e_util.hpp"
#include "testutil/raw_client.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::e2e {
namespace {

using namespace std::chrono_literals;
using testutil::RawClient;

std::string request(std::uint16_t port, std::string_view method, const std::string& headers,
                    std::string_view body = {}) {
  std::string req =
      std::string(method) + " /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers;
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return req + "\r\n" + std::string(body);
}

// A new session's id: an initialize on a connection of its own.
std::string openSession(std::uint16_t port) {
  RawClient c(port);
  if (!c.Write(request(port, "POST", "Accept: application/json\r\nConnection: close\r\n", kInitializeRequest)) ||
      !c.ReadUntilClosed()) {
    return "";
  }
  std::smatch m;
  std::regex_search(c.received, m, std::regex("\r\nmcp-session-id: ([0-9a-f]+)\r\n", std::regex::icase));
  return m.empty() ? "" : m[1].str();
}

const std::regex kPriming("id: ([0-9]+-[0-9]+)\nretry: 1000\ndata: \n\n");

TEST(HTTPStreams, TheGETStreamBelongsToASessionAndOpensAtOnce) {
  ServedBinary server("http");  // heartbeats every 30 s: nothing else would open the stream soon
  ASSERT_NE(server.port, 0) << server.err;
  struct Refusal {
    std::string headers;
    const char* statusLine;
    const char* body;
  };
  const Refusal refusals[] = {
      {"Accept: text/event-stream\r\n", "HTTP/1.1 400 Bad Request", "Missing Mcp-Session-Id header\n"},
      {"Accept: text/event-stream\r\nMcp-Session-Id: 0123\r\n", "HTTP/1.1 404 Not Found", "Session not found\n"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.headers);
    RawClient c(server.port);
    ASSERT_TRUE(c.Write(request(server.port, "GET", r.headers + "Connection: close\r\n")));
    ASSERT_TRUE(c.ReadUntilClosed(5s)) << c.received;  // at once, not at a heartbeat
    EXPECT_TRUE(c.received.starts_with(r.statusLine)) << c.received;
    EXPECT_TRUE(c.received.ends_with(std::string("\r\n\r\n") + r.body)) << c.received;
  }

  const std::string session = openSession(server.port);
  ASSERT_FALSE(session.empty());
  RawClient stream(server.port);
  ASSERT_TRUE(
      stream.Write(request(server.port, "GET", "Accept: text/event-stream\r\nMcp-Session-Id: " + session + "\r\n")));
  ASSERT_TRUE(stream.ReadUntil("data: \n\n", 5s)) << stream.received;
  EXPECT_TRUE(stream.received.starts_with("HTTP/1.1 200 OK\r\n")) << stream.received;
  EXPECT_NE(stream.received.find("Content-Type: text/event-stream\r\n"), std::string::npos) << stream.received;
  std::smatch m;
  EXPECT_TRUE(std::regex_search(stream.received, m, kPriming)) << stream.received;
}

TEST(HTTPStreams, ADroppedReplyStreamIsReplayedWithLastEventID) {
  ServedBinary server("http");
  ASSERT_NE(server.port, 0) << server.err;
  const std::string session = openSession(server.port);
  ASSERT_FALSE(session.empty());
  const std::string withSession = "Mcp-Session-Id: " + session + "\r\n";

  std::string primed;
  {
    RawClient caller(server.port);
    const std::string call = ToolCall(
        5, "execute_command",
        {{"command", "/bin/sh"}, {"args", boost::json::array{"-c", "sleep 2; echo slept"}}, {"work_dir", "."}});
    ASSERT_TRUE(caller.Write(
        request(server.port, "POST", "Accept: application/json, text/event-stream\r\n" + withSession, call)));
    ASSERT_TRUE(caller.ReadUntil("data: \n\n", 5s)) << caller.received;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(caller.received, m, kPriming)) << caller.received;
    primed = m[1].str();
    EXPECT_EQ(caller.received.find("slept"), std::string::npos);  // the call is still running
  }                                                               // the connection drops here; the call goes on

  RawClient resumed(server.port);
  ASSERT_TRUE(resumed.Write(request(
      server.port, "GET", "Accept: text/event-stream\r\n" + withSession + "Last-Event-ID: " + primed + "\r\n")));
  // The stream ends with its last chunk; the connection itself stays for the next request.
  ASSERT_TRUE(resumed.ReadUntil("\r\n0\r\n\r\n", 20s)) << resumed.received;
  const std::string& got = resumed.received;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  std::smatch reply;
  ASSERT_TRUE(std::regex_search(got, reply, std::regex("\nid: ([0-9]+-[0-9]+)\ndata: (\\{[^\n]*\\})\n\n"))) << got;
  boost::json::object message = boost::json::parse(reply[2].str()).as_object();
  EXPECT_EQ(message.at("id"), 5);
  EXPECT_NE(boost::json::serialize(message.at("result")).find("slept"), std::string::npos) << got;
  // Same stream, later event; and the stream ended with the last chunk after the reply.
  EXPECT_EQ(reply[1].str().substr(0, reply[1].str().find('-')), primed.substr(0, primed.find('-')));
  EXPECT_TRUE(got.ends_with("\r\n0\r\n\r\n")) << got;
}

}  // namespace
}  // namespace harborvault::e2e
