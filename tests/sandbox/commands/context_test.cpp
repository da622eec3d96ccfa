// execute_command under its call's context: a cancel or the call's deadline kills the command's
// whole process group at once, and the answer says the call ended it. /bin/sh is only a
// convenient child program.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "sandbox/service.hpp"
#include "testutil/testutil.hpp"
#include "util/context.hpp"

namespace harborvault::sandbox::commands {
namespace {

using namespace std::chrono_literals;
using testutil::ProcessGone;
using testutil::SandboxTest;
using testutil::WaitFor;
namespace fs = std::filesystem;

ExecuteCommandRequest command(std::string program, std::vector<std::string> args) {
  ExecuteCommandRequest req;
  req.Command = std::move(program);
  req.Args = std::move(args);
  return req;
}

TEST_F(SandboxTest, TheCallsEndKillsTheCommandAndWhatItStarted) {
  struct Case {
    const char* what;
    std::chrono::milliseconds deadline;  // zero: none, the test cancels
    const char* message;
  };
  const Case cases[] = {
      {"cancel", 0ms, "context canceled"},
      {"the call's deadline", 3000ms, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(root / "grandchild.pid");
    const CallContext ctx = c.deadline.count() > 0 ? CallContext::WithTimeout(c.deadline) : CallContext();
    // The command's own timeout (the default, minutes) is far away: only the call can stop it.
    std::future<ExecuteCommandResponse> running = std::async(std::launch::async, [&] {
      return service->ExecuteCommand(
          // "started" goes out before the pid file appears, so the test cancels only after it.
          command("/bin/sh", {"-c",
                              "sleep 60 & echo started; echo $! > grandchild.pid.tmp; "
                              "mv grandchild.pid.tmp grandchild.pid; wait"}),
          ctx);
    });
    ASSERT_TRUE(WaitFor([&] { return fs::exists(root / "grandchild.pid"); }));
    pid_t grandchild = std::stoi(ReadFile("grandchild.pid"));
    if (c.deadline.count() == 0) ctx.Cancel();
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    ExecuteCommandResponse got = running.get();
    EXPECT_FALSE(got.Success);
    EXPECT_EQ(got.ExitCode, -1);
    EXPECT_EQ(got.Message, c.message);
    EXPECT_FALSE(got.TimedOut);          // the call ended, not the command's own timeout
    EXPECT_EQ(got.Stdout, "started\n");  // output before the kill is kept
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(grandchild); }, 5s));
  }
  GetCommandHistoryResponse history = service->GetCommandHistory({});
  ASSERT_EQ(history.History->size(), 2u);  // the commands ran: both are in the history
  for (const auto& entry : *history.History) EXPECT_EQ(entry->ExitCode, -1);
}

TEST_F(SandboxTest, ACallAlreadyOverStartsNoCommand) {
  CallContext cancelled;
  cancelled.Cancel();
  for (const CallContext& ctx : {cancelled, CallContext::WithTimeout(-1ms)}) {
    ExecuteCommandResponse got = service->ExecuteCommand(command("/bin/sh", {"-c", "echo ran > ran.txt"}), ctx);
    EXPECT_FALSE(got.Success);
    EXPECT_EQ(got.ExitCode, -1);
    EXPECT_EQ(got.Message, ctx.Err().error().message());
  }
  EXPECT_FALSE(fs::exists(root / "ran.txt"));
}

TEST_F(SandboxTest, ACallWithTimeLeftRunsTheCommandAsBefore) {
  CallContext ctx = CallContext::WithTimeout(1h);
  ExecuteCommandResponse got = service->ExecuteCommand(command("/bin/sh", {"-c", "echo out; exit 3"}), ctx);
  EXPECT_FALSE(got.Success);
  EXPECT_EQ(got.ExitCode, 3);
  EXPECT_EQ(got.Message, "命令执行完成,退出码: 3 / Command completed with exit code: 3");
  EXPECT_EQ(got.Stdout, "out\n");
  // A command ending by its own timeout says so even under a call's context.
  ExecuteCommandRequest timed = command("/bin/sh", {"-c", "sleep 30"});
  timed.Timeout = 1;
  got = service->ExecuteCommand(timed, ctx);
  EXPECT_EQ(got.ExitCode, -1);
  EXPECT_TRUE(got.TimedOut);
  EXPECT_EQ(got.Message, "命令执行超时,已在 1 秒后终止 / Command timed out: killed after 1 s");
}

}  // namespace
}  // namespace harborvault::sandbox::commands
