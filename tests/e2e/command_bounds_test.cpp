// The built server's command bounds that only the whole program shows: a command dies with a
// server killed outright, and a permission level outside 0-3 is refused on stdio and over HTTP.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e_util.hpp"
#include "testutil/raw_client.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks two limits by running the server as a child process. The first test kills the server with
// a signal it cannot handle and waits for its command to vanish. The others send the same
// out-of-range levels to execute_command_async, one over a single stdio connection after
// initialize, the other over a new HTTP connection per call. asyncWithLevel builds the arguments
// and refusalOf the expected message from the same level text, so both stay in step.
TEST(CommandsOnKill, ACommandDiesWithAServerKilledOutright) {
  testutil::TempDir tmp;
  const fs::path box = tmp.path() / "box";
  Child server = Spawn({"-sandbox", box.string()});
  // The shell becomes the sleep: the pid written is the server's direct child.
  const pid_t child = StartTaskWritingPid(server, box / "child.pid", "echo $$ > child.pid; exec sleep 60");
  ASSERT_GT(child, 0);
  // The child must be seen alive first, or its absence later would prove nothing.
  ASSERT_FALSE(testutil::ProcessGone(child));

  // SIGKILL gives the server no chance to clean up, so whatever ends the child must have been
  // arranged beforehand.
  ASSERT_EQ(::kill(server.pid, SIGKILL), 0);
  int status = 0;
  // The raw wait status is needed to tell death by signal from an ordinary exit.
  ASSERT_EQ(::waitpid(server.pid, &status, 0), server.pid);
  server.pid = -1;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(testutil::WaitFor([&] { return testutil::ProcessGone(child); }, 10s)) << "pid " << child;
  // Cleans up after a failure, so the sleep does not outlive the test.
  if (!testutil::ProcessGone(child)) ::kill(child, SIGKILL);
  CloseAll(server);
}

// The nearest values outside 0 to 3 on either side, kept as text for use in both JSON and the
// message.
const char* const kLevels[] = {"4", "-1"};

boost::json::object asyncWithLevel(const std::string& level) {
  return {{"command", "/bin/sh"},
          {"args", boost::json::array{"-c", "echo ran > ran.txt"}},
          {"work_dir", "."},
          {"permission_level", boost::json::parse(level)}};
}

std::string refusalOf(const std::string& level) {
  return "invalid permission level: " + level + " (must be between 0 and 3)";
}

TEST(PermissionLevel, OutsideZeroToThreeIsRefusedOnStdio) {
  testutil::TempDir tmp;
  const fs::path box = tmp.path() / "box";
  Child server = Spawn({"-sandbox", box.string()});
  std::string pending;
  WriteAll(server.in, kInitializeRequest + "\n");
  ASSERT_TRUE(ReplyWithID(server, pending, 1).contains("result"));
  // Id 1 belongs to initialize.
  int id = 2;
  for (const char* level : kLevels) {
    SCOPED_TRACE(level);
    WriteAll(server.in, ToolCall(id, "execute_command_async", asyncWithLevel(level)) + "\n");
    boost::json::object r = ReplyWithID(server, pending, id++);
    const std::string text = boost::json::serialize(r);
    // Refused: as a tool error, or earlier by the input schema; never a task.
    EXPECT_EQ(text.find("task_id"), std::string::npos) << text;
    // Two spellings are accepted: a schema error names the field with an underscore, while the
    // tool's own message writes "permission level" with a space.
    EXPECT_TRUE(text.find("permission_level") != std::string::npos || text.find(refusalOf(level)) != std::string::npos)
        << text;
  }
  CloseFd(server.in);
  EXPECT_EQ(Wait(server), 0);
  CloseAll(server);
}

TEST(PermissionLevel, OutsideZeroToThreeIsRefusedOverHTTP) {
  testutil::TempDir tmp;
  const fs::path box = tmp.path() / "box";
  Child server;
  std::uint16_t port = 0;
  std::string err;
  // A fresh port for each attempt, as FreePort cannot reserve one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = FreePort();
    server = Spawn(
        {"-sandbox", box.string(), "-transport=http", "-http-port=" + std::to_string(port), "-http-disable-session"});
    err.clear();
    ReadUntil(server.err, "\"starting HTTP transport server\"", err);
    if (err.find("\"starting HTTP transport server\"") != std::string::npos) break;
    ::kill(server.pid, SIGTERM);
    Wait(server);
    CloseAll(server);
    server.pid = -1;
  }
  // The pid is -1 here only when no attempt reached the start message.
  ASSERT_GT(server.pid, 0) << err;
  int id = 2;
  for (const char* level : kLevels) {
    SCOPED_TRACE(level);
    const std::string body = ToolCall(id++, "execute_command_async", asyncWithLevel(level));
    testutil::RawClient c(port);
    ASSERT_TRUE(c.Write("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\nAccept: application/json, text/event-stream\r\n"
                        "Content-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
    ASSERT_TRUE(c.ReadUntilClosed());
    // Unlike on stdio, the tool's exact message is required here.
    EXPECT_NE(c.received.find(refusalOf(level)), std::string::npos) << c.received;
    EXPECT_EQ(c.received.find("task_id"), std::string::npos) << c.received;
  }
  ::kill(server.pid, SIGTERM);
  EXPECT_EQ(Wait(server), 0);
  CloseAll(server);
}

}  // namespace
}  // namespace harborvault::e2e
