// A command's whole tree dies with it, through the tools: a task cancelled, a task or a command
// timed out, also for processes that called setsid or whose parent already ended. The test
// process becomes a subreaper as the server does (ctest runs each test in a process of its own).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "sandbox/process/tree.hpp"
#include "sandbox/service.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::sandbox::commands {
namespace {

using namespace std::chrono_literals;
using testutil::ProcessGone;
using testutil::SandboxTest;
using testutil::WaitFor;
namespace fs = std::filesystem;

TEST_F(SandboxTest, CancelAndTimeoutKillProcessesThatLeftTheCommand) {
  ASSERT_TRUE(process::BecomeSubreaper().ok());
  enum class Way { cancelTask, taskTimeout, commandTimeout };
  struct Case {
    const char* name;
    Way way;
    std::string script;
  };
  // Each writes the pid that must die to gc.pid, then waits far longer than the test.
  const std::string setsidChild = "setsid sleep 300 & echo $! > gc.pid; sleep 300";
  const std::string daemon = "(setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! > gc.pid); sleep 300";
  const Case cases[] = {
      {"setsid grandchild, task cancelled", Way::cancelTask, setsidChild},
      {"setsid grandchild, task timed out", Way::taskTimeout, setsidChild},
      {"setsid grandchild, command timed out", Way::commandTimeout, setsidChild},
      {"orphaned daemon, task cancelled", Way::cancelTask, daemon},
      {"orphaned daemon, task timed out", Way::taskTimeout, daemon},
      {"orphaned daemon, command timed out", Way::commandTimeout, daemon},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root / "gc.pid");
    auto pidWritten = [&] { return fs::exists(root / "gc.pid") && fs::file_size(root / "gc.pid") > 0; };
    if (c.way == Way::commandTimeout) {
      ExecuteCommandRequest req;
      req.Command = "/bin/sh";
      req.Args = std::vector<std::string>{"-c", c.script};
      req.Timeout = 1;
      ExecuteCommandResponse got = service->ExecuteCommand(req);
      EXPECT_FALSE(got.Success);
      EXPECT_EQ(got.ExitCode, -1);
    } else {
      ExecuteCommandAsyncRequest req;
      req.Command = "/bin/sh";
      req.Args = std::vector<std::string>{"-c", c.script};
      if (c.way == Way::taskTimeout) req.Timeout = 1;
      Result<ExecuteCommandAsyncResponse> started = service->ExecuteCommandAsync(req);
      ASSERT_TRUE(started.ok()) << started.error().message();
      ASSERT_TRUE(WaitFor(pidWritten, 20s));
      if (c.way == Way::cancelTask) {
        ASSERT_TRUE(service->CancelCommandTask({started->TaskID}).ok());
      }
      ASSERT_TRUE(WaitFor(
          [&] {
            Result<GetCommandTaskResponse> t = service->GetCommandTask({started->TaskID});
            return t.ok() && !t->Task->EndTime.IsZero() && t->Task->Error != "";
          },
          20s));
    }
    ASSERT_TRUE(pidWritten());
    const pid_t gc = std::stoi(ReadFile("gc.pid"));
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(gc); }, 10s)) << "pid " << gc;
  }
}

}  // namespace
}  // namespace harborvault::sandbox::commands
