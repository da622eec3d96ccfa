// The built server against the command policy the operator sets, and its exit taking every
// process its commands started with it, also those that called setsid or lost their parent.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e_util.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the real server, makes it start commands and checks what it leaves behind or refuses. The
// exit test has a script record a process id, ends the server in one of three ways, and polls
// until that process is gone. The policy test starts the server with a ceiling of 1, tries to pass
// it by two routes on one connection, then checks that a ceiling of 4 is rejected as a flag value.
TEST(CommandsOnExit, EveryProcessACommandStartedDiesWithTheServer) {
  enum class Way { endOfInput, sigterm, sigint };
  struct Case {
    const char* name;
    Way way;
    const char* script;  // writes the pid that must die to gc.pid
  };
  // The background setsid execs sleep in place, so $! is the sleep's own pid in a new session. The
  // last sleep keeps the command running.
  const char* setsidChild = "setsid sleep 300 & echo $! > gc.pid; sleep 300";
  // The subshell exits right after the echo, which orphans the sleep. Its redirected streams keep
  // it from holding the command's output open.
  const char* daemon = "(setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! > gc.pid); sleep 300";
  const Case cases[] = {
      {"setsid grandchild, end of input", Way::endOfInput, setsidChild},
      {"setsid grandchild, SIGTERM", Way::sigterm, setsidChild},
      {"orphaned daemon, end of input", Way::endOfInput, daemon},
      {"orphaned daemon, SIGTERM", Way::sigterm, daemon},
      {"orphaned daemon, SIGINT", Way::sigint, daemon},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir tmp;
    const fs::path box = tmp.path() / "box";
    Child server = Spawn({"-sandbox", box.string()});
    const pid_t gc = StartTaskWritingPid(server, box / "gc.pid", c.script);
    ASSERT_GT(gc, 0);
    ASSERT_FALSE(testutil::ProcessGone(gc));

    switch (c.way) {
      case Way::endOfInput:
        CloseFd(server.in);
        break;
      case Way::sigterm:
        ::kill(server.pid, SIGTERM);
        break;
      case Way::sigint:
        ::kill(server.pid, SIGINT);
        break;
    }
    // All three ways count as an orderly end with status 0.
    EXPECT_EQ(Wait(server), 0);
    // Polls because the process may take a moment to disappear after the server has exited.
    EXPECT_TRUE(testutil::WaitFor([&] { return testutil::ProcessGone(gc); }, 10s)) << "pid " << gc;
    if (!testutil::ProcessGone(gc)) ::kill(gc, SIGKILL);
    CloseFd(server.in);
    CloseFd(server.out);
    CloseFd(server.err);
  }
}

TEST(CommandPolicy, TheOperatorsCeilingHoldsInTheRunningServer) {
  testutil::TempDir tmp;
  Child server = Spawn({"-sandbox", (tmp.path() / "box").string(), "-max-permission-level", "1"});
  std::string pending;
  WriteAll(server.in, kInitializeRequest + "\n");
  ASSERT_TRUE(ReplyWithID(server, pending, 1).contains("result"));
  struct Case {
    std::string tool;
    boost::json::object args;
    std::string refusal;
  };
  // One row raises the level for the connection, the other asks for it in a single call. Should
  // the second ever run, kill -0 only probes and sends no signal.
  const Case cases[] = {
      {"set_permission_level", {{"level", 2}}, "permission level 2 exceeds the maximum permission level 1"},
      {"execute_command_async",
       {{"command", "kill"}, {"args", boost::json::array{"-0", "1"}}, {"work_dir", "."}, {"permission_level", 3}},
       "permission level 3 exceeds the maximum permission level 1"},
  };
  int id = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    WriteAll(server.in, ToolCall(id, c.tool, c.args) + "\n");
    boost::json::object r = ReplyWithID(server, pending, id++);
    ASSERT_TRUE(r.contains("result")) << boost::json::serialize(r);
    // The refusal arrives as a tool result marked isError, not as a JSON-RPC error, hence the
    // check for result first.
    EXPECT_TRUE(r.at("result").at("isError").as_bool());
    EXPECT_EQ(r.at("result").at("content").at(0).at("text").as_string(), c.refusal);
  }
  CloseFd(server.in);
  EXPECT_EQ(Wait(server), 0);
  CloseFd(server.out);
  CloseFd(server.err);

  RunResult bad = RunBinary({"-max-permission-level=4"});
  // A bad flag value exits with 2, whereas a failed authentication set-up exits with 1.
  EXPECT_EQ(bad.status, 2);
  // rfind from position 0 matches only at the very start, so nothing may be printed before the
  // message.
  EXPECT_EQ(bad.err.rfind("invalid value \"4\" for flag -max-permission-level: permission level must be between 0 "
                          "and 3\nUsage of ",
                          0),
            0u)
      << bad.err;
}

}  // namespace
}  // namespace harborvault::e2e
