// The built server's stop over the HTTP transport: a call in flight when the stop signal comes is
// still answered within the grace, one that outlives the grace is cut off with its process, and no
// process a task started outlives the server; the exit is clean either way.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "e2e/e2e_util.hpp"
#include "testutil/raw_client.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::RawClient;

// Builds the whole request as one string. Content-Length is taken from the serialized body, so the
// body has to exist before the headers are written. No Connection header is sent, so under
// HTTP/1.1 the connection stays open after the answer.
std::string callRequest(std::uint16_t port, const std::string& tool, boost::json::object args) {
  std::string body = ToolCall(5, tool, std::move(args));
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAccept: application/json\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ServerStop, ACallInFlightIsAnsweredBeforeTheExit) {
  // The numbers leave a clear gap: the command sleeps 2 s, the grace is 10 s, and the stop must
  // take under 9 s. A server that sat out the full grace would fail the last bound.
  ServedBinary server("http", {"-http-disable-session", "-shutdown-grace", "10"});
  ASSERT_NE(server.port, 0) << server.err;
  RawClient client(server.port);
  ASSERT_TRUE(client.Write(callRequest(server.port, "execute_command",
                                       {{"command", "/bin/sh"},
                                        {"args", boost::json::array{"-c", "echo $$ > call.pid; sleep 2; echo slept"}},
                                        {"work_dir", "."}})));
  // The shell writes its pid before it sleeps, so a positive pid shows the command is running.
  // Signalling earlier could stop the server before the call had begun.
  ASSERT_GT(testutil::ReadPidFile(server.box / "call.pid"), 0);
  const auto stopAt = std::chrono::steady_clock::now();
  // Stop runs on its own thread so that this one can read the reply during the shutdown. If a
  // later assertion returns early, the future's destructor waits for Stop, and server and client,
  // declared before it, are still alive then.
  auto status = std::async(std::launch::async, [&] { return server.Stop(); });
  ASSERT_TRUE(client.ReadUntil("slept", 20s)) << client.received;
  EXPECT_TRUE(client.received.starts_with("HTTP/1.1 200 OK\r\n")) << client.received;
  EXPECT_EQ(status.get(), 0) << server.err;
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 9s);  // it did not wait for the whole grace
  // The second search starts where the first one matched, so the two events are checked for order
  // as well as presence.
  const std::size_t signal = server.err.find("\"received signal, shutting down\"");
  ASSERT_NE(signal, std::string::npos) << server.err;
  EXPECT_NE(server.err.find("\"MCP server stopped\"", signal), std::string::npos) << server.err;
}

TEST(ServerStop, PastTheGraceTheCallsProcessIsKilledAndTheExitIsClean) {
  ServedBinary server("http", {"-http-disable-session", "-shutdown-grace", "1"});
  ASSERT_NE(server.port, 0) << server.err;
  RawClient client(server.port);
  // exec replaces the shell with sleep under the same pid, so call.pid names the long-running
  // process itself. At 300 s it cannot finish within the 1 s grace.
  ASSERT_TRUE(client.Write(callRequest(server.port, "execute_command",
                                       {{"command", "/bin/sh"},
                                        {"args", boost::json::array{"-c", "echo $$ > call.pid; exec sleep 300"}},
                                        {"work_dir", "."}})));
  const pid_t sleeper = testutil::ReadPidFile(server.box / "call.pid");
  ASSERT_GT(sleeper, 0);
  const auto stopAt = std::chrono::steady_clock::now();
  EXPECT_EQ(server.Stop(), 0) << server.err;
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 15s);
  EXPECT_TRUE(testutil::WaitFor([&] { return testutil::ProcessGone(sleeper); }, 10s)) << "pid " << sleeper;
  // Cleanup for a failed check, so that the sleep does not linger after the test.
  if (!testutil::ProcessGone(sleeper)) ::kill(sleeper, SIGKILL);
}

TEST(ServerStop, NoProcessOfARunningTaskOutlivesTheServer) {
  ServedBinary server("http", {"-http-disable-session"});
  ASSERT_NE(server.port, 0) << server.err;
  RawClient client(server.port);
  // The task's shell and a child that left its process group.
  ASSERT_TRUE(client.Write(callRequest(
      server.port, "execute_command_async",
      {{"command", "/bin/sh"},
       {"args", boost::json::array{"-c", "echo $$ > sh.pid; setsid sleep 300 & echo $! > child.pid; sleep 300"}},
       {"work_dir", "."}})));
  // Only the response head is awaited, since the task itself goes on for 300 s.
  ASSERT_TRUE(client.ReadUntil("\r\n\r\n", 20s)) << client.received;
  EXPECT_TRUE(client.received.starts_with("HTTP/1.1 200 OK\r\n")) << client.received;
  const pid_t shell = testutil::ReadPidFile(server.box / "sh.pid");
  const pid_t child = testutil::ReadPidFile(server.box / "child.pid");
  ASSERT_GT(shell, 0);
  ASSERT_GT(child, 0);
  // The child has to be alive before the stop, or the check after it would pass without proving
  // anything. Having its own session, it would be missed by a kill aimed at the shell's process
  // group alone.
  ASSERT_FALSE(testutil::ProcessGone(child));
  EXPECT_EQ(server.Stop(), 0) << server.err;
  for (pid_t pid : {shell, child}) {
    EXPECT_TRUE(testutil::WaitFor([&] { return testutil::ProcessGone(pid); }, 10s)) << "pid " << pid;
    if (!testutil::ProcessGone(pid)) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace harborvault::e2e
