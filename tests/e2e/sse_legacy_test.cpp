// The SSE transport of the built binary as standard SSE clients use it: the stream names its message
// URL in the endpoint event, POSTs to that URL are accepted with 202, and their replies arrive on
// the stream as "message" events, a command's from the call pool when it is done.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "e2e/e2e_util.hpp"
#include "testutil/raw_client.hpp"

namespace harborvault::e2e {
namespace {

using namespace std::chrono_literals;
using testutil::RawClient;

// One POST on its own connection; the whole answer as received.
std::string postTo(std::uint16_t port, const std::string& target, const std::string& body) {
  RawClient c(port);
  if (!c.Write("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body) ||
      !c.ReadUntilClosed()) {
    return "";
  }
  return c.received;
}

// The data of every "message" event the stream has carried so far, parsed, in order. Each event
// goes out as one chunk, so its text is whole between the chunk framing.
std::vector<boost::json::value> messages(const std::string& stream) {
  std::vector<boost::json::value> out;
  const std::string head = "event: message\ndata: ";
  for (std::size_t at = stream.find(head); at != std::string::npos; at = stream.find(head, at + 1)) {
    std::size_t start = at + head.size();
    std::size_t end = stream.find("\n\n", start);
    if (end == std::string::npos) break;
    out.push_back(boost::json::parse(stream.substr(start, end - start)));
  }
  return out;
}

TEST(SSELegacyClients, EndpointEventThenRepliesOnTheStream) {
  ServedBinary server("sse");
  ASSERT_NE(server.port, 0) << server.err;
  RawClient stream(server.port);
  ASSERT_TRUE(stream.Write("GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n"));
  const std::string endpoint = "event: endpoint\ndata: /sse/message?sessionId=conn-1\n\n";
  const std::string connected = "event: connected\ndata: {\"connectionId\":\"conn-1\"}\n\n";
  ASSERT_TRUE(stream.ReadUntil(connected)) << stream.received;
  // The endpoint event comes first, the connected event right after it.
  const std::size_t e = stream.received.find(endpoint);
  ASSERT_NE(e, std::string::npos) << stream.received;
  EXPECT_EQ(e + endpoint.size(), stream.received.find(connected));
  EXPECT_EQ(stream.received.find("event:"), e);

  const std::string url = "/sse/message?sessionId=conn-1";
  auto accepted = [&](const std::string& body) {
    std::string answer = postTo(server.port, url, body);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 202 Accepted\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << "a 202 carries no body: " << answer;
  };
  accepted(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
           R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})");
  accepted(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  accepted(ToolCall(2, "execute_command", {{"command", "sleep"}, {"args", boost::json::array{"1"}}}));
  // A ping sent while the command runs is answered first.
  accepted(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  ASSERT_TRUE(stream.ReadUntil("exit_code", 20s)) << stream.received;
  ASSERT_TRUE(stream.ReadUntil("\n\n", 5s));

  std::vector<boost::json::value> got = messages(stream.received);
  ASSERT_EQ(got.size(), 3u) << stream.received;  // nothing for the notification
  EXPECT_EQ(got[0].at("id"), 1);
  EXPECT_EQ(got[0].at("result").at("protocolVersion"), "2024-11-05");
  EXPECT_EQ(got[1].at("id"), 3);
  EXPECT_EQ(got[2].at("id"), 2);
  EXPECT_NE(boost::json::serialize(got[2].at("result")).find("exit_code"), std::string::npos);

  // An id that names no open stream.
  std::string unknown =
      postTo(server.port, "/sse/message?sessionId=conn-7", R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
  EXPECT_TRUE(unknown.starts_with("HTTP/1.1 404 Not Found\r\n")) << unknown;
  EXPECT_TRUE(unknown.ends_with("\r\n\r\nSession not found\n")) << unknown;
  // Without one, the reply comes in the POST's own response, as before.
  std::string plain = postTo(server.port, "/sse/message", R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 200 OK\r\n")) << plain;
  EXPECT_TRUE(plain.ends_with("{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}")) << plain;
  EXPECT_EQ(messages(stream.received).size(), 3u);
  EXPECT_FALSE(stream.closed);
}

TEST(SSELegacyClients, TheStreamCarriesItsClientsLogEventsAndProgress) {
  ServedBinary server("sse");
  ASSERT_NE(server.port, 0) << server.err;
  RawClient stream(server.port);
  ASSERT_TRUE(stream.Write("GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n"));
  ASSERT_TRUE(stream.ReadUntil("event: connected")) << stream.received;
  const std::string url = "/sse/message?sessionId=conn-1";
  ASSERT_TRUE(
      postTo(server.port, url, R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel","params":{"level":"info"}})")
          .starts_with("HTTP/1.1 202"));
  boost::json::object call =
      boost::json::parse(
          ToolCall(2, "execute_command",
                   {{"command", "sh"}, {"args", boost::json::array{"-c", "echo a; sleep 2.2"}}, {"work_dir", "."}}))
          .as_object();
  call["params"].as_object()["_meta"] = boost::json::object{{"progressToken", "sse-1"}};
  ASSERT_TRUE(postTo(server.port, url, boost::json::serialize(call)).starts_with("HTTP/1.1 202"));
  // Log events name the exit code too: only the reply's own head says the reply is here.
  ASSERT_TRUE(stream.ReadUntil(R"({"jsonrpc":"2.0","id":2,"result")", 20s)) << stream.received;
  const std::size_t head = stream.received.find(R"({"jsonrpc":"2.0","id":2,"result")");
  while (stream.received.find("\n\n", head) == std::string::npos) {
    ASSERT_TRUE(stream.ReadAtLeast(stream.received.size() + 1, 5s)) << stream.received;
  }

  std::size_t logs = 0, progress = 0, replyAt = 0;
  std::vector<boost::json::value> got = messages(stream.received);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const boost::json::object& m = got[i].as_object();
    if (m.contains("id") && m.at("id") == 2) replyAt = i;
    if (!m.contains("method")) continue;
    if (m.at("method") == "notifications/message") ++logs;
    if (m.at("method") == "notifications/progress") {
      EXPECT_EQ(m.at("params").at("progressToken"), "sse-1");
      EXPECT_EQ(replyAt, 0u) << "progress after the reply";
      ++progress;
    }
  }
  EXPECT_GE(logs, 1u) << stream.received;      // at least "calling tool", an info event
  EXPECT_GE(progress, 1u) << stream.received;  // a report a second while the command runs
  EXPECT_GT(replyAt, 0u);
}

}  // namespace
}  // namespace harborvault::e2e
