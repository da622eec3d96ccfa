// The bearer token as the built binary applies it: where it comes from, which start-ups are
// refused, and requests over real HTTP on 127.0.0.1 with and without it, on both network transports.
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

// Launches the server binary with chosen flags and environment, then judges it by its exit code,
// its JSON log on standard error and the status lines it returns. The fixture's start picks a
// port, spawns the child and leaves the log up to the start message in err; findEvent searches the
// events parsed from such text, and statusLine opens a new connection for each request. Starts
// that must fail skip start and call Spawn directly. Whoever has already reaped the child sets
// child.pid to -1, which tells TearDown that nothing is left to stop.
constexpr const char* kToken = "e2e-4c1d8b-token";

// Returns the first match as a pointer into the caller's vector, so the vector must outlive it and
// stay unchanged. Null means no event carries that text; callers assert on it before reading
// fields.
const boost::json::object* findEvent(const std::vector<boost::json::object>& events, std::string_view msg) {
  for (const auto& e : events) {
    if (e.at("msg").as_string() == msg) return &e;
  }
  return nullptr;
}

// Sends one request and returns only the status line without its line end, such as "HTTP/1.1 200
// OK". Each header in extra must bring its own CRLF, because the blank line that ends the headers
// is appended straight after it.
std::string statusLine(std::uint16_t port, std::string_view method, std::string_view path, std::string_view extra,
                       std::string_view body = {}) {
  RawClient c(port);
  std::string req = std::string(method) + " " + std::string(path) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nAccept: application/json, text/event-stream\r\n" + std::string(extra);
  // The length header must match the body byte for byte; a request without a body gets neither
  // header.
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  // A failed write or read becomes a text that equals no status line, so the caller's comparison
  // fails visibly.
  if (!c.Write(req) || !c.ReadUntil("\r\n")) return "(no answer)";
  return c.received.substr(0, c.received.find("\r\n"));
}

class AuthStartup : public ::testing::Test {
 protected:
  void TearDown() override {
    // Reached with a live child after a test that leaves its server running, or after a failed
    // assertion cut a test short.
    if (child.pid > 0) {
      ::kill(child.pid, SIGTERM);
      Wait(child);
      CloseFd(child.in);
      CloseFd(child.out);
      CloseFd(child.err);
    }
  }

  // The bytes land exactly as given, blanks and line ends included, so a test can choose what
  // surrounds the token.
  fs::path writeTokenFile(std::string_view content) {
    fs::path p = tmp.path() / "token";
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  // Starts the binary on a free port and waits until it serves (true) or has ended (false).
  bool start(std::vector<std::string> args, const std::string& transport, const std::vector<std::string>& env = {}) {
    // The quotes are part of the marker because the log is JSON: transport "http" waits for
    // "starting HTTP transport server" as a complete string value.
    const std::string started =
        "\"starting " + std::string(transport == "sse" ? "SSE" : "HTTP") + " transport server\"";
    // Another process can take the port between FreePort and the server's bind. Only that failure
    // is worth another port; any other one leaves the loop at once.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = FreePort();
      std::vector<std::string> all = {"-sandbox", box.string(), "-transport=" + transport,
                                      "-" + transport + "-port=" + std::to_string(port)};
      all.insert(all.end(), args.begin(), args.end());
      child = Spawn(all, env);
      // Cleared on each attempt, so err describes only the latest child.
      err.clear();
      ReadUntil(child.err, started, err);
      // err now holds what was logged up to the start message. Tests look in it for events from
      // the set-up phase, and may append the rest later.
      if (err.find(started) != std::string::npos) return true;
      if (err.find("address already in use") == std::string::npos) break;
      Wait(child);
      CloseFd(child.in);
      CloseFd(child.out);
      CloseFd(child.err);
    }
    // The child did not start serving: gather the remainder of its log for the failure message
    // before reaping it.
    err += ReadAll(child.err, std::chrono::seconds(5));
    status = Wait(child);
    // The pid has been reaped and may be reused by the system, so TearDown must not signal it.
    child.pid = -1;
    return false;
  }

  testutil::TempDir tmp;
  // Must stay declared after tmp, since members are initialised in declaration order and this one
  // reads tmp.path().
  fs::path box = tmp.path() / "box";
  Child child;
  std::uint16_t port = 0;
  std::string err;
  int status = 0;
};

// Each row runs the binary to its end and checks four things: exit code 1, a FATAL event with the
// exact reason, no token in the log, and no sandbox directory left behind.
TEST_F(AuthStartup, RefusedStartsEndWithTheReasonAndCreateNothing) {
  const std::string tokenFile = writeTokenFile(std::string(kToken) + "\n").string();
  const std::string emptyFile = writeTokenFile(" \n\t\n").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string transport;
    std::string error;
  };
  const std::string needToken =
      ", which is not a loopback address, requires a bearer token: give -auth-token-file or set "
      "HARBORVAULT_AUTH_TOKEN, or give -insecure-no-auth to serve without one";
  // A host name and an empty host are refused with the same words as the wildcards. The empty
  // variable also counts as set, so it is an error rather than the same as no variable.
  const Case cases[] = {
      {"every interface, HTTP", {"-http-host=0.0.0.0"}, {}, "http", "listening on \"0.0.0.0\"" + needToken},
      {"every interface, SSE", {"-sse-host=0.0.0.0"}, {}, "sse", "listening on \"0.0.0.0\"" + needToken},
      {"IPv6 wildcard", {"-http-host=::"}, {}, "http", "listening on \"::\"" + needToken},
      {"a host name", {"-http-host=example.invalid"}, {}, "http", "listening on \"example.invalid\"" + needToken},
      {"an empty host", {"-http-host="}, {}, "http", "listening on \"\"" + needToken},
      {"a token file and the variable",
       {"-auth-token-file", tokenFile},
       {std::string("HARBORVAULT_AUTH_TOKEN=") + kToken},
       "http",
       "both -auth-token-file and HARBORVAULT_AUTH_TOKEN are set; give the token one way"},
      {"an empty token file",
       {"-auth-token-file", emptyFile},
       {},
       "http",
       "auth token file " + emptyFile + " holds no token"},
      {"a missing token file",
       {"-auth-token-file", (tmp.path() / "absent").string()},
       {},
       "sse",
       "failed to read auth token file: open " + (tmp.path() / "absent").string() + ": no such file or directory"},
      {"an empty variable",
       {},
       {"HARBORVAULT_AUTH_TOKEN="},
       "http",
       "HARBORVAULT_AUTH_TOKEN is set but holds no token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No port is passed, since these starts have to end before serving.
    std::vector<std::string> args = {"-sandbox", box.string(), "-transport=" + c.transport};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child ch = Spawn(args, c.env);
    CloseFd(ch.in);
    std::string out = ReadAll(ch.out);
    std::string log = ReadAll(ch.err);
    EXPECT_EQ(Wait(ch), 1);
    CloseFd(ch.out);
    CloseFd(ch.err);
    auto events = LogEvents(log);
    const boost::json::object* fatal = findEvent(events, "failed to set up authentication");
    // Fatal assertion, because the lines below dereference the pointer.
    ASSERT_NE(fatal, nullptr) << log;
    EXPECT_EQ(fatal->at("level").as_string(), "FATAL");
    EXPECT_EQ(fatal->at("error").as_string(), c.error);
    EXPECT_EQ(log.find(kToken), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(box));  // refused before the sandbox was made
  }
}

TEST_F(AuthStartup, InsecureNoAuthStartsWithAWarning) {
  ASSERT_TRUE(start({"-http-host=0.0.0.0", "-insecure-no-auth"}, "http")) << err;
  // The warning has to be in the log by the time start sees the start message; one logged later
  // would not be found here.
  auto events = LogEvents(err);
  const boost::json::object* warn = findEvent(
      events,
      "serving a non-loopback address without authentication (-insecure-no-auth): anyone who can reach it can call "
      "every tool, commands included");
  ASSERT_NE(warn, nullptr) << err;
  EXPECT_EQ(warn->at("level").as_string(), "WARN");
  EXPECT_EQ(warn->at("host").as_string(), "0.0.0.0");
  // Served without a token, as the operator chose.
  EXPECT_EQ(statusLine(port, "POST", "/mcp", "", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"),
            "HTTP/1.1 200 OK");
}

TEST_F(AuthStartup, LoopbackWithoutATokenNeedsNone) {
  ASSERT_TRUE(start({"-http-host=127.0.0.1"}, "http")) << err;
  // Both the "authentication enabled" event and the no-authentication warning contain this word,
  // so its absence rules out either.
  EXPECT_EQ(err.find("authentication"), std::string::npos) << err;
  EXPECT_EQ(statusLine(port, "POST", "/mcp", "", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"),
            "HTTP/1.1 200 OK");
}

// Each way of giving the token, on each transport and listen address, enforced on every request
// but health; the token never reaches the log and commands do not inherit the variable.
TEST_F(AuthStartup, TokenIsEnforcedOnBothTransports) {
  struct Case {
    const char* name;
    std::string transport;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* source;
  };
  // Blanks before the token and a CRLF after it must be trimmed: the requests below send the bare
  // token and expect 200.
  const std::string file = writeTokenFile(std::string("  ") + kToken + "\r\n").string();
  // The rows cover both spellings of the flag, with the value as a separate argument and joined by
  // an equals sign.
  const Case cases[] = {
      {"HTTP on every interface, token file",
       "http",
       {"-http-host=0.0.0.0", "-auth-token-file", file},
       {},
       "-auth-token-file"},
      {"HTTP on loopback, variable",
       "http",
       {},
       {std::string("HARBORVAULT_AUTH_TOKEN=") + kToken},
       "HARBORVAULT_AUTH_TOKEN"},
      {"SSE on every interface, variable",
       "sse",
       {"-sse-host=0.0.0.0"},
       {std::string("HARBORVAULT_AUTH_TOKEN=") + kToken},
       "HARBORVAULT_AUTH_TOKEN"},
      {"SSE on loopback, token file", "sse", {"-auth-token-file=" + file}, {}, "-auth-token-file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start(c.args, c.transport, c.env)) << err;
    const auto events = LogEvents(err);
    const boost::json::object* enabled = findEvent(events, "bearer token authentication enabled");
    ASSERT_NE(enabled, nullptr) << err;
    // The log names where the token came from, never the token itself.
    EXPECT_EQ(enabled->at("source").as_string(), c.source);

    const bool http = c.transport == "http";
    const std::string path = http ? "/mcp" : "/sse/message";
    const std::string message = http ? R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
                                     : R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string right = std::string("Authorization: Bearer ") + kToken + "\r\n";
    // No header and a wrong token get the same 401; only the right token reaches the handler.
    EXPECT_EQ(statusLine(port, "POST", path, "", message), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(statusLine(port, "POST", path, "Authorization: Bearer nope\r\n", message), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(statusLine(port, "POST", path, right, message), "HTTP/1.1 200 OK");
    EXPECT_EQ(statusLine(port, "GET", http ? "/mcp" : "/sse", ""), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(statusLine(port, "GET", "/health", ""), "HTTP/1.1 200 OK");
    // A browser sends its CORS preflight without credentials, so OPTIONS has to succeed without
    // the token.
    EXPECT_EQ(statusLine(port, "OPTIONS", path, "Origin: http://localhost:3000\r\n"), "HTTP/1.1 200 OK");

    if (!http) {
      // A command the server runs sees no token in its environment.
      const std::string call =
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"execute_command","arguments":{"command":"env"}}})";
      // statusLine keeps only the first line, but this check needs the body, so the request is
      // written by hand and read until the server closes.
      RawClient c2(port);
      ASSERT_TRUE(c2.Write("POST /sse/message HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + right +
                           "Content-Type: application/json\r\nContent-Length: " + std::to_string(call.size()) +
                           "\r\n\r\n" + call));
      ASSERT_TRUE(c2.ReadUntilClosed());
      // Without this proof that env ran, the absence of the variable in the next check would mean
      // nothing.
      EXPECT_NE(c2.received.find("PATH="), std::string::npos) << c2.received;  // the command did run
      EXPECT_EQ(c2.received.find("HARBORVAULT_AUTH_TOKEN"), std::string::npos) << c2.received;
    }

    ::kill(child.pid, SIGTERM);
    // Reading on while the server shuts down completes the log, so the token search below also
    // covers the requests and the exit.
    err += ReadAll(child.err, std::chrono::seconds(20));
    EXPECT_EQ(Wait(child), 0);
    CloseFd(child.in);
    CloseFd(child.out);
    CloseFd(child.err);
    // Already reaped; the next row's start replaces child, and TearDown must not touch it after
    // the last row.
    child.pid = -1;
    // Searches for the middle part of kToken only, so a shortened token that still contains it is
    // caught too.
    EXPECT_EQ(err.find("4c1d8b"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace harborvault::e2e
