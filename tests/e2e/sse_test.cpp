// The SSE transport of the built binary, spoken to over real HTTP on 127.0.0.1: the stream's
// greeting, JSON-RPC through the message route against the real tools in a temporary sandbox, and a
// stop signal that ends the process with the stream still open.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/e2e_util.hpp"
#include "testutil/raw_client.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::e2e {
namespace {

namespace fs = std::filesystem;
using testutil::RawClient;

// One request on its own connection; the answer's status line and body.
struct Answer {
  std::string statusLine;
  std::string body;
};
Answer exchange(std::uint16_t port, std::string_view method, std::string_view path, std::string_view body = {}) {
  RawClient c(port);
  std::string req = std::string(method) + " " + std::string(path) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  if (!c.Write(req) || !c.ReadUntilClosed()) return {};
  std::size_t eol = c.received.find("\r\n");
  std::size_t headEnd = c.received.find("\r\n\r\n");
  if (eol == std::string::npos || headEnd == std::string::npos) return {};
  return {c.received.substr(0, eol), c.received.substr(headEnd + 4)};
}

boost::json::object rpc(std::uint16_t port, const std::string& message) {
  Answer a = exchange(port, "POST", "/sse/message", message);
  EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK") << a.body;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(a.body, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << a.body;
    return {};
  }
  return v.as_object();
}

TEST(SSETransport, StreamMessagesAndStopOverTheRealBinary) {
  ServedBinary server("sse");
  ASSERT_NE(server.port, 0) << server.err;
  Answer health = exchange(server.port, "GET", "/health");
  EXPECT_EQ(health.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(health.body, "OK");

  RawClient stream(server.port);
  ASSERT_TRUE(stream.Write("GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n"));
  ASSERT_TRUE(stream.ReadUntil("event: connected\ndata: {\"connectionId\":\"conn-1\"}\n\n")) << stream.received;
  EXPECT_TRUE(stream.received.starts_with("HTTP/1.1 200 OK\r\n")) << stream.received;
  EXPECT_NE(stream.received.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(stream.received.find("Transfer-Encoding: chunked\r\n"), std::string::npos);

  boost::json::object init = rpc(server.port, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)"
                                              R"("protocolVersion":"2025-06-18","capabilities":{},)"
                                              R"("clientInfo":{"name":"e2e","version":"1"}}})");
  ASSERT_TRUE(init.contains("result")) << init;
  EXPECT_EQ(init.at("id"), 1);
  EXPECT_EQ(init.at("result").at("protocolVersion"), "2025-06-18");

  boost::json::object list = rpc(server.port, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  ASSERT_TRUE(list.contains("result")) << list;
  bool found = false;
  for (const auto& t : list.at("result").at("tools").as_array()) found |= t.at("name") == "create_file";
  EXPECT_TRUE(found) << list;

  // A real tool on the real sandbox: the file appears on disk.
  boost::json::object call =
      rpc(server.port, R"({"jsonrpc":"2.0","id":"three","method":"tools/call","params":{)"
                       R"("name":"create_file","arguments":{"path":"notes/a.txt","content":"hello"}}})");
  ASSERT_TRUE(call.contains("result")) << call;
  EXPECT_EQ(call.at("id"), "three");
  std::ifstream in(server.box / "notes" / "a.txt");
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "hello");

  Answer wrong = exchange(server.port, "GET", "/sse/message");
  EXPECT_EQ(wrong.statusLine, "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(exchange(server.port, "GET", "/elsewhere").statusLine, "HTTP/1.1 404 Not Found");

  // The stop signal ends the process at once, and with it the open stream; the exit is clean.
  EXPECT_EQ(server.Stop(), 0) << server.err;
  EXPECT_TRUE(stream.ReadUntilClosed()) << stream.received;
  EXPECT_EQ(server.Count("received signal, shutting down"), 1u) << server.err;
  EXPECT_EQ(server.Count("MCP server stopped"), 1u) << server.err;
}

}  // namespace
}  // namespace harborvault::e2e
