// The engine's wire text as plain strings: what a route may not set itself, and the route path.
#include "http/engine/wire.hpp"

#include <gtest/gtest.h>

namespace harborvault::http {
namespace {

TEST(Wire, RoutePathDropsQueryAndAbsoluteFormPrefix) {
  struct Case {
    const char* target;
    const char* path;
  };
  const Case cases[] = {
      {"/mcp", "/mcp"},
      {"/mcp?session=1", "/mcp"},
      {"/mcp?", "/mcp"},
      {"http://127.0.0.1:8080/mcp?x=1", "/mcp"},
      {"https://localhost/sse/message", "/sse/message"},
      {"http://127.0.0.1:8080", "/"},      // absolute form without a path is the root
      {"*", "*"},                          // the asterisk form is left as it is and matches no route
      {"/a/http://b/c", "/a/http://b/c"},  // only a leading scheme is absolute form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(wire::RoutePath(c.target), c.path);
  }
}

TEST(Wire, FramingFieldsAreTheConnectionsNotTheRoutes) {
  HttpResponse resp;
  resp.status = 202;
  resp.headers.Add("content-length", "999");  // stale: set before the body changed
  resp.headers.Add("Connection", "upgrade");
  resp.headers.Add("transfer-encoding", "chunked");
  resp.headers.Add("Date", "yesterday");
  resp.headers.Add("X-Kept", "1");
  struct Case {
    wire::Framing framing;
    const char* connectionLine;  // nullptr: none
  };
  const Case cases[] = {
      {{.version = 11, .close = false}, nullptr},
      {{.version = 11, .close = true}, "Connection: close\r\n"},
      {{.version = 10, .close = false}, "Connection: keep-alive\r\n"},
      {{.version = 10, .close = true}, "Connection: close\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.framing.version) + (c.framing.close ? " close" : " keep"));
    std::string head = wire::ResponseHead(resp, 5, c.framing);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 202 Accepted\r\n")) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
    EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("999"), std::string::npos) << head;
    EXPECT_EQ(head.find("upgrade"), std::string::npos) << head;
    EXPECT_EQ(head.find("chunked"), std::string::npos) << head;
    EXPECT_EQ(head.find("yesterday"), std::string::npos) << head;
    EXPECT_NE(head.find("X-Kept: 1\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nDate: "), std::string::npos) << head;
    if (c.connectionLine) {
      EXPECT_NE(head.find(c.connectionLine), std::string::npos) << head;
    } else {
      EXPECT_EQ(head.find("Connection:"), std::string::npos) << head;
    }
  }
  EXPECT_NE(wire::StreamHead(resp, true, true).find("Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"),
            std::string::npos);
  EXPECT_NE(wire::StreamHead(resp, true, false).find("Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"),
            std::string::npos);
  EXPECT_NE(wire::StreamHead(resp, false, true).find("Connection: close\r\n\r\n"), std::string::npos);
  EXPECT_EQ(wire::ChunkPrefix(0x1a2b), "1a2b\r\n");
}

}  // namespace
}  // namespace harborvault::http
