// What a client gets besides its replies, and how it stops a call, against the built binary: log
// events after logging/setLevel, progress reports for a running command and a download from a
// loopback server, and notifications/cancelled killing a command's whole process group with no
// reply following; over standard input and output, and within one HTTP session.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_util.hpp"
#include "testutil/http_test_server.hpp"
#include "testutil/raw_client.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::e2e {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The binary over pipes, keeping every line it writes: replies and the notifications between them.
class StdioPeer {
 public:
  // The body runs after the members are initialised, so box already has its path here.
  StdioPeer() { child = Spawn({"-sandbox", box.string()}); }
  // The input is closed first because that is what makes the process end; waiting before it would
  // hang.
  ~StdioPeer() {
    CloseFd(child.in);
    Wait(child);
    CloseFd(child.out);
    CloseFd(child.err);
  }
  void Send(const std::string& line) { WriteAll(child.in, line + "\n"); }

  // Lines up to and including the reply with id; the reply is the last one (empty when none came
  // before the timeout).
  std::vector<bj::object> Until(int id, std::chrono::milliseconds timeout = 20s) {
    std::vector<bj::object> seen;
    // One deadline for the whole call, on the steady clock: a stream of notifications does not
    // extend it, nor does a change of the system time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::size_t nl;
      // Lines already buffered are handled before anything is read, because one read may bring
      // several. What follows the wanted reply stays in pending for the next call.
      while ((nl = pending.find('\n')) != std::string::npos) {
        bj::object msg = bj::parse(pending.substr(0, nl)).as_object();
        pending.erase(0, nl + 1);
        // Notifications have no id, and the is_number check keeps an id that is null or text from
        // making to_number throw.
        const bool isReply = msg.contains("id") && msg.at("id").is_number() && msg.at("id").to_number<int>() == id;
        seen.push_back(std::move(msg));
        if (isReply) return seen;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) {
        // The empty object marks the timeout. It also means the returned vector has at least one
        // element, so callers may use back() without checking.
        seen.push_back({});
        return seen;
      }
      const std::size_t before = pending.size();
      // May return with no new bytes or with part of a line; the loop then searches again and goes
      // on with the time that is left.
      ReadUntil(child.out, "\n", pending, left);
      if (pending.size() == before && std::chrono::steady_clock::now() >= deadline) {
        seen.push_back({});
        return seen;
      }
    }
  }

  testutil::TempDir tmp;
  // Built from tmp, so it has to be declared after it.
  fs::path box = tmp.path() / "box";
  Child child;
  std::string pending;
};

std::vector<bj::object> withMethod(const std::vector<bj::object>& msgs, std::string_view method) {
  std::vector<bj::object> out;
  for (const bj::object& m : msgs) {
    // Replies carry no method and are dropped here, as is the empty object of a timeout.
    if (m.contains("method") && m.at("method").as_string() == method) out.push_back(m);
  }
  return out;
}

// The progressToken in _meta is what asks for progress reports; the reports must bring the same
// value back.
std::string toolCallWithToken(int id, const std::string& tool, bj::object args, bj::value token) {
  bj::object msg{
      {"jsonrpc", "2.0"},
      {"id", id},
      {"method", "tools/call"},
      {"params",
       bj::object{{"name", tool}, {"arguments", std::move(args)}, {"_meta", bj::object{{"progressToken", token}}}}}};
  return bj::serialize(msg);
}

std::string setLevel(int id, const std::string& level) {
  // The level is put into the text as it is, so it must not contain characters that JSON needs
  // escaped.
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"logging/setLevel","params":{"level":")" +
         level + R"("}})";
}

// Progress reports for one token: each with that token, strictly growing.
void expectGrowing(const std::vector<bj::object>& reports, const bj::value& token) {
  // Starts below zero so that a first report of 0 counts as growth.
  double last = -1;
  for (const bj::object& r : reports) {
    const bj::object& p = r.at("params").as_object();
    EXPECT_EQ(p.at("progressToken"), token);
    const double now = p.at("progress").to_number<double>();
    // Strictly greater: a repeated value such as 1, 1 fails just as 2, 1 does.
    EXPECT_GT(now, last) << bj::serialize(r);
    last = now;
  }
}

// The pids a shell wrote to a file in the sandbox ("<shell> <background child>"), once it has.
std::vector<pid_t> readPids(const fs::path& file) {
  std::vector<pid_t> pids;
  // The file may not exist yet or be half written, so each try reads it from the start into an
  // emptied list. When the wait gives up, fewer than two pids come back, which is why callers
  // assert the size.
  testutil::WaitFor([&] {
    std::ifstream in(file);
    pids.clear();
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids.size() == 2;
  });
  return pids;
}

// A command that starts a second process in its group, says both pids and waits for ever.
bj::object groupCommand() {
  // In the shell $$ is its own pid and $! that of the background sleep, so two processes can be
  // watched. The final wait keeps the shell alive, and the sleep of 300 s outlasts the tests' own
  // waits, so it does not end by itself meanwhile.
  return {{"command", "sh"},
          {"args", bj::array{"-c", "sleep 300 & echo $$ $! > pids.txt; wait"}},
          {"work_dir", "."},
          {"timeout", 200}};
}

bool allGone(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  // Returns as soon as no pid is left, or false once the limit has passed. The cancel tests use it
  // both ways: true for a kill, false to show that a stranger's cancel stopped nothing.
  return testutil::WaitFor(
      [&] {
        for (pid_t p : pids) {
          if (!testutil::ProcessGone(p)) return false;
        }
        return true;
      },
      limit);
}

TEST(StdioNotifications, LogEventsFollowOnlyAfterSetLevel) {
  StdioPeer s;
  s.Send(kInitializeRequest);
  std::vector<bj::object> init = s.Until(1);
  ASSERT_TRUE(init.back().contains("result"));
  EXPECT_TRUE(init.back().at("result").at("capabilities").as_object().contains("logging"));

  s.Send(ToolCall(2, "create_file", {{"path", "before.txt"}, {"content", "x"}}));
  std::vector<bj::object> before = s.Until(2);
  ASSERT_TRUE(before.back().contains("result"));
  // Before any setLevel the client has not asked for log events, so the lines up to the reply must
  // hold none.
  EXPECT_TRUE(withMethod(before, "notifications/message").empty());

  s.Send(R"({"jsonrpc":"2.0","id":3,"method":"logging/setLevel","params":{"level":"shout"}})");
  // An unknown level is an error to the request, and the valid request after it still works.
  EXPECT_EQ(s.Until(3).back().at("error").at("code"), -32602);
  s.Send(setLevel(4, "info"));
  EXPECT_EQ(s.Until(4).back().at("result"), bj::object{});

  s.Send(ToolCall(5, "create_file", {{"path", "after.txt"}, {"content", "x"}}));
  std::vector<bj::object> after = s.Until(5);
  ASSERT_TRUE(after.back().contains("result"));
  std::vector<bj::object> events = withMethod(after, "notifications/message");
  // Other events may come with the call, so the loop checks the form of each but looks for this
  // one message.
  bool created = false;
  for (const bj::object& e : events) {
    const bj::object& p = e.at("params").as_object();
    EXPECT_TRUE(p.contains("level") && p.contains("logger") && p.contains("data")) << bj::serialize(e);
    if (p.at("data").at("msg") == "file created") {
      created = true;
      EXPECT_EQ(p.at("level"), "info");
    }
  }
  EXPECT_TRUE(created) << bj::serialize(bj::value_from(after));

  // Raised above anything a create logs: quiet again.
  s.Send(setLevel(6, "error"));
  // Reading this reply first takes earlier lines out of the way, so the next Until sees just what
  // came after the level was raised.
  s.Until(6);
  s.Send(ToolCall(7, "create_file", {{"path", "quiet.txt"}, {"content", "x"}}));
  EXPECT_TRUE(withMethod(s.Until(7), "notifications/message").empty());
}

TEST(StdioNotifications, ARunningCommandReportsElapsedSecondsAndItsLatestLine) {
  StdioPeer s;
  s.Send(kInitializeRequest);
  s.Until(1);
  // A text token here and a number in the download test: both must come back with their JSON type
  // unchanged.
  const bj::value token = "cmd-1";
  // "second" is printed about 1.3 s in and the command ends at about 3.3 s, so a report at 2 or 3
  // s can carry it as the latest line.
  s.Send(toolCallWithToken(
      2, "execute_command",
      {{"command", "sh"}, {"args", bj::array{"-c", "echo first; sleep 1.3; echo second; sleep 2"}}, {"work_dir", "."}},
      token));
  std::vector<bj::object> got = s.Until(2, 30s);
  ASSERT_TRUE(got.back().contains("result")) << bj::serialize(got.back());
  std::vector<bj::object> reports = withMethod(got, "notifications/progress");
  // About a report a second for a command of 3.3 s.
  ASSERT_GE(reports.size(), 2u);
  expectGrowing(reports, token);
  bool sawLine = false;
  for (const bj::object& r : reports) {
    const bj::object& p = r.at("params").as_object();
    // How long a command will take is not known, so a report must not claim a total.
    EXPECT_FALSE(p.contains("total"));
    if (p.contains("message") && p.at("message") == "second") sawLine = true;
  }
  EXPECT_TRUE(sawLine) << bj::serialize(bj::value_from(reports));
}

TEST(StdioNotifications, ALocalDownloadReportsBytesAgainstItsLength) {
  testutil::HttpTestServer web;
  const std::string chunk(64 * 1024, 'd');
  constexpr int kChunks = 24;
  // Slow enough to be reported on the way: 1.5 MiB over about 1.2 s.
  web.Handle("/big", [&](const testutil::ReceivedRequest&, testutil::Response& w) {
    // The length announced here, 24 times 65536 or 1572864 bytes, is what the reports must give as
    // their total.
    w.Start(200, {{"Content-Type", "application/octet-stream"}}, chunk.size() * kChunks);
    for (int i = 0; i < kChunks; ++i) {
      // Ends the handler early when a write or pause reports failure, instead of going on through
      // the remaining chunks.
      if (!w.Write(chunk) || !w.Pause(50ms)) return;
    }
  });
  StdioPeer s;
  s.Send(kInitializeRequest);
  s.Until(1);
  const bj::value token = 77;
  s.Send(toolCallWithToken(2, "download_file", {{"url", web.URL("/big")}, {"path", "big.bin"}}, token));
  std::vector<bj::object> got = s.Until(2, 30s);
  ASSERT_TRUE(got.back().contains("result")) << bj::serialize(got.back());
  // A successful result leaves isError out altogether, so its mere presence counts as a failure.
  EXPECT_FALSE(got.back().at("result").as_object().contains("isError")) << bj::serialize(got.back());
  EXPECT_EQ(fs::file_size(s.box / "big.bin"), chunk.size() * kChunks);
  std::vector<bj::object> reports = withMethod(got, "notifications/progress");
  // At roughly 1.2 s the download is short, yet several reports are wanted, so these come more
  // often than the one a second of a command.
  ASSERT_GE(reports.size(), 3u);
  expectGrowing(reports, token);
  for (const bj::object& r : reports) {
    const bj::object& p = r.at("params").as_object();
    EXPECT_EQ(p.at("total").to_number<double>(), static_cast<double>(chunk.size() * kChunks));
    // Together with the growth check this keeps progress within 0 and the total.
    EXPECT_LE(p.at("progress").to_number<double>(), static_cast<double>(chunk.size() * kChunks));
  }
}

TEST(StdioNotifications, ACancelKillsTheCommandsProcessGroupAndNoReplyFollows) {
  StdioPeer s;
  s.Send(kInitializeRequest);
  s.Until(1);
  s.Send(ToolCall(2, "execute_command", groupCommand()));
  // Waiting for the pids makes sure that the command is really running when the cancel is sent.
  std::vector<pid_t> pids = readPids(s.box / "pids.txt");
  ASSERT_EQ(pids.size(), 2u);
  // Without this, a shell that had already ended by itself would pass for one that was killed.
  ASSERT_FALSE(testutil::ProcessGone(pids[0]));
  s.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,"reason":"test"}})");
  EXPECT_TRUE(allGone(pids, 2s));
  // The next reply is the ping's: nothing answered the cancelled call before it.
  s.Send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  std::vector<bj::object> lines = s.Until(3);
  // One line and no more: a reply to call 2 or any notification ahead of the ping's would make it
  // longer.
  ASSERT_EQ(lines.size(), 1u) << bj::serialize(bj::value_from(lines));
  EXPECT_EQ(lines[0].at("result"), bj::object{});
  // Nor after it.
  std::vector<bj::object> late = s.Until(2, 1500ms);
  // Here the timeout is the wanted outcome: Until looked for a reply with id 2 and ended with its
  // empty marker.
  EXPECT_TRUE(late.back().empty()) << bj::serialize(bj::value_from(late));
}

// ---- HTTP sessions ----

struct HttpAnswer {
  std::string head;
  std::string body;
  std::string Header(std::string_view name) const {
    // The name has to be written in the server's own letter case, unlike in a real HTTP client. A
    // missing header gives an empty string.
    const std::string needle = "\r\n" + std::string(name) + ": ";
    std::size_t at = head.find(needle);
    if (at == std::string::npos) return {};
    at += needle.size();
    // head ends before its final blank line, so the last header has no line break after it; find
    // then gives npos and substr takes the rest.
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

std::string post(std::uint16_t port, const std::string& session, const std::string& body) {
  std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nAccept: application/json\r\nContent-Type: application/json\r\n";
  // An empty session sends no header, which is how openSession makes its first request.
  if (!session.empty()) req += "Mcp-Session-Id: " + session + "\r\n";
  return req + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

HttpAnswer exchange(std::uint16_t port, const std::string& session, const std::string& body) {
  testutil::RawClient c(port);
  // A failed exchange gives an empty head and body, so the callers' comparisons fail instead of
  // reading half an answer.
  if (!c.Write(post(port, session, body)) || !c.ReadUntilClosed()) return {};
  std::size_t end = c.received.find("\r\n\r\n");
  if (end == std::string::npos) return {};
  return {c.received.substr(0, end), c.received.substr(end + 4)};
}

std::string openSession(std::uint16_t port) {
  HttpAnswer a = exchange(port, "", kInitializeRequest);
  // EXPECT is used because ASSERT needs a function returning void. Callers check for an empty
  // session id themselves.
  EXPECT_NE(a.body.find("\"logging\":{}"), std::string::npos) << a.body;
  return a.Header("Mcp-Session-Id");
}

TEST(HttpNotifications, SetLevelIsPerSessionAndRefusesUnknownLevels) {
  ServedBinary server("http");
  ASSERT_NE(server.port, 0) << server.err;
  const std::string session = openSession(server.port);
  ASSERT_FALSE(session.empty());
  struct Case {
    const char* level;
    const char* needle;
  };
  // Two levels that are accepted and a word that is not one; the last must give the invalid params
  // code in the body.
  for (const Case& c : {Case{"debug", R"("result":{})"}, Case{"emergency", R"("result":{})"}, Case{"loud", "-32602"}}) {
    SCOPED_TRACE(c.level);
    HttpAnswer a = exchange(server.port, session, setLevel(5, c.level));
    EXPECT_NE(a.body.find(c.needle), std::string::npos) << a.body;
  }
}

TEST(HttpNotifications, ACancelStopsACallOfItsOwnSessionOnly) {
  ServedBinary server("http");
  ASSERT_NE(server.port, 0) << server.err;
  const std::string session = openSession(server.port);
  const std::string stranger = openSession(server.port);
  ASSERT_FALSE(session.empty());
  ASSERT_FALSE(stranger.empty());

  // This connection stays open and unread while the cancels go over connections of their own.
  testutil::RawClient call(server.port);
  ASSERT_TRUE(call.Write(post(server.port, session, ToolCall(9, "execute_command", groupCommand()))));
  std::vector<pid_t> pids = readPids(server.box / "pids.txt");
  ASSERT_EQ(pids.size(), 2u);

  const std::string cancel = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9}})";
  // Another session naming the same id: accepted, and nothing stops.
  EXPECT_EQ(exchange(server.port, stranger, cancel).head.substr(0, 12), "HTTP/1.1 202");
  // Waits the full 300 ms when things go right, giving a wrongly accepted cancel time to take
  // effect.
  EXPECT_FALSE(allGone(pids, 300ms));

  // The same message as before, now with the session that made the call, so the session is the
  // sole difference.
  EXPECT_EQ(exchange(server.port, session, cancel).head.substr(0, 12), "HTTP/1.1 202");
  EXPECT_TRUE(allGone(pids, 2s));
  // The call's own request gets no JSON-RPC reply.
  call.ReadUntilClosed(10s);
  // The text received may hold HTTP headers, but no JSON-RPC message.
  EXPECT_EQ(call.received.find("\"jsonrpc\""), std::string::npos) << call.received;
}

TEST(HttpNotifications, LogEventsGoOnTheSessionStreamAndProgressOnTheCallsStream) {
  ServedBinary server("http");
  ASSERT_NE(server.port, 0) << server.err;
  const std::string session = openSession(server.port);
  ASSERT_FALSE(session.empty());
  // The level is set before the stream is opened, so the session already wants info events when
  // the call is made.
  ASSERT_NE(exchange(server.port, session, setLevel(2, "info")).body.find(R"("result":{})"), std::string::npos);

  testutil::RawClient events(server.port);
  ASSERT_TRUE(events.Write("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
                           "\r\nAccept: text/event-stream\r\nMcp-Session-Id: " + session + "\r\n\r\n"));
  // Waiting for this event shows that the stream is established before the call that should
  // produce a log event.
  ASSERT_TRUE(events.ReadUntil("data: \n\n", 10s)) << events.received;  // the priming event

  const std::string call = toolCallWithToken(
      3, "execute_command", {{"command", "sh"}, {"args", bj::array{"-c", "echo first; sleep 2.5"}}, {"work_dir", "."}},
      "http-1");
  std::string req = post(server.port, session, call);
  // post accepts plain JSON alone, which leaves no room for progress ahead of the reply. The 24 is
  // the length of "Accept: application/json"; Content-Length stays right because it counts the
  // body.
  req.replace(req.find("Accept: application/json"), 24, "Accept: application/json, text/event-stream");
  testutil::RawClient caller(server.port);
  ASSERT_TRUE(caller.Write(req));
  ASSERT_TRUE(caller.ReadUntilClosed(30s)) << caller.received;
  const std::size_t progress = caller.received.find(R"("method":"notifications/progress")");
  // Expects id directly before result in the text, which also keeps it from matching the progress
  // report.
  const std::size_t reply = caller.received.find(R"("id":3,"result")");
  ASSERT_NE(progress, std::string::npos) << caller.received;
  ASSERT_NE(reply, std::string::npos) << caller.received;
  EXPECT_LT(progress, reply) << "progress comes ahead of the reply on the call's own stream";
  EXPECT_NE(caller.received.find(R"("progressToken":"http-1")"), std::string::npos);

  // The call's "calling tool" line is an info event of the server: it reaches the session's stream.
  EXPECT_TRUE(events.ReadUntil(R"("method":"notifications/message")", 10s)) << events.received;
  // The session's stream stays open, so it is read up to a known text and not until it closes.
  EXPECT_NE(events.received.find(R"("level":"info")"), std::string::npos) << events.received;
}

}  // namespace
}  // namespace harborvault::e2e
