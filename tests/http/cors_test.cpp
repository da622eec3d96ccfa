/*
 * Pins down the decisions about Origin and Host as plain function calls, with no server or socket
 * involved. A configured list is parsed into entries, an Origin is matched against them, and the
 * match decides whether a response gets CORS headers and which set. The Host checks are separate:
 * one judges the name a request gives, the other judges the address the server listens on. The
 * tables put each accepted form beside near misses that differ by a suffix, a port or a single
 * character.
 */
#include "http/cors.hpp"

#include <gtest/gtest.h>

namespace harborvault::http {
namespace {

// The default list in parsed form, six entries, shared read-only by the tests below.
const std::vector<std::string> kLoopback = ParseAllowedOrigins(kDefaultAllowedOrigins);

TEST(Origins, MatchExactlyByWildcardOrByAnyPort) {
  struct Case {
    std::vector<std::string> allowed;
    const char* origin;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{"*"}, "https://anything.example", true},
      {{"https://app.example"}, "https://app.example", true},
      {{"https://app.example"}, "https://App.example", true},  // scheme and host ignore letter case
      {{"https://app.example"}, "HTTPS://APP.EXAMPLE", true},
      {{"https://App.Example"}, "https://app.example", true},
      {{"https://app.example"}, "https://app.example:443", false},  // a port the entry does not name
      {{"https://app.example"}, "https://app.example/", false},     // a trailing slash is another origin
      {{}, "http://localhost:3000", false},
      {kLoopback, "http://localhost:3000", true},
      {kLoopback, "http://localhost", true},  // no port at all
      {kLoopback, "HTTP://LocalHost:3000", true},
      {kLoopback, "HTTP://LOCALHOST.EVIL.EXAMPLE", false},
      {kLoopback, "http://127.0.0.1:8080", true},
      {kLoopback, "https://[::1]:443", true},
      {kLoopback, "http://localhost.evil.example", false},
      {kLoopback, "http://localhost:3000.evil.example", false},
      {kLoopback, "http://localhost:", false},
      {kLoopback, "http://evil.example", false},
      {kLoopback, "null", false},
      {kLoopback, "ftp://localhost:21", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(originAllowed(c.origin, c.allowed), c.ok) << c.origin;
  }
}

TEST(Origins, ParseTrimsAndDropsEmptyEntries) {
  // The input holds a leading blank, an entry of one space and a trailing comma. Only the two real
  // entries remain, in their order.
  EXPECT_EQ(ParseAllowedOrigins(" https://a.example , ,http://b.example:*,"),
            (std::vector<std::string>{"https://a.example", "http://b.example:*"}));
  EXPECT_EQ(kLoopback.size(), 6u);
}

HttpResponse corsFor(std::string_view origin, const std::vector<std::string>& allowed, CorsProfile profile) {
  HttpRequest r;
  // An empty origin stands for a request without the header, not for a header with an empty value.
  if (!origin.empty()) r.headers.Add("Origin", origin);
  HttpResponse w;
  setCORSHeaders(w, r, allowed, profile);
  return w;
}

TEST(CORS, HeaderSetsOfTheTwoTransports) {
  HttpResponse h = corsFor("http://x.example", {"*"}, CorsProfile::HTTP);
  EXPECT_EQ(h.headers.Get("Access-Control-Allow-Origin"), "http://x.example");  // echoed, not "*"
  EXPECT_EQ(h.headers.Get("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
  EXPECT_EQ(h.headers.Get("Access-Control-Allow-Headers"),
            "Content-Type, Authorization, Accept, Mcp-Session-Id, MCP-Protocol-Version, Last-Event-ID, Mcp-Method, "
            "Mcp-Name");
  // Browser scripts can read this response header only when it is exposed, and a client needs the
  // session id for its later requests.
  EXPECT_EQ(h.headers.Get("Access-Control-Expose-Headers"), "Mcp-Session-Id");
  EXPECT_EQ(h.headers.Get("Access-Control-Max-Age"), "3600");

  HttpResponse s = corsFor("http://x.example", {"*"}, CorsProfile::SSE);
  EXPECT_EQ(s.headers.Get("Access-Control-Allow-Origin"), "http://x.example");
  EXPECT_EQ(s.headers.Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(s.headers.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization, Accept, MCP-Protocol-Version");
  // The SSE profile exposes nothing, and its lists above leave out DELETE and the session header.
  EXPECT_FALSE(s.headers.Has("Access-Control-Expose-Headers"));
  EXPECT_EQ(s.headers.Get("Access-Control-Max-Age"), "3600");
}

TEST(CORS, NothingForAbsentOrRefusedOrigins) {
  // Not one header may be set, so a refused page cannot learn the allowed methods either.
  EXPECT_TRUE(corsFor("", {"*"}, CorsProfile::HTTP).headers.All().empty());
  EXPECT_TRUE(corsFor("http://x.example", {}, CorsProfile::HTTP).headers.All().empty());
  EXPECT_TRUE(corsFor("https://app.example.evil", {"https://app.example"}, CorsProfile::HTTP).headers.All().empty());
}

TEST(HostCheck, OnlyLoopbackNamesPass) {
  struct Case {
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      {"localhost", true},
      {"localhost:8080", true},
      {"LocalHost:8080", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"", true},
      {"evil.example", false},
      {"evil.example:8080", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.nip.io", false},
      {"127.0.0.2:8080", false},
      {"localhost:80x", false},
      {"[::1]x", false},
      {"[::2]:80", false},
      {"0.0.0.0:8080", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hostAllowed(c.host), c.ok) << c.host;
}

TEST(HostCheck, OnWhenListeningOnLoopback) {
  EXPECT_TRUE(isLoopbackListenHost("127.0.0.1"));
  EXPECT_TRUE(isLoopbackListenHost("127.1.2.3"));
  EXPECT_TRUE(isLoopbackListenHost("localhost"));
  EXPECT_TRUE(isLoopbackListenHost("::1"));
  EXPECT_TRUE(isLoopbackListenHost("[::1]"));
  EXPECT_FALSE(isLoopbackListenHost(""));
  EXPECT_FALSE(isLoopbackListenHost("0.0.0.0"));
  EXPECT_FALSE(isLoopbackListenHost("192.168.1.10"));
}

}  // namespace
}  // namespace harborvault::http
