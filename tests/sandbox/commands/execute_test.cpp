// Synchronous execution against real child processes, the working directory and the history.
// /bin/sh appears only as a convenient child program; the service itself never uses a shell.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/service.hpp"
#include "testutil/testutil.hpp"
#include "util/json.hpp"

namespace harborvault::sandbox::commands {
namespace {

using namespace std::chrono_literals;
using testutil::ProcessGone;
using testutil::SandboxTest;
using testutil::WaitFor;
namespace fs = std::filesystem;

ExecuteCommandRequest command(std::string program, std::vector<std::string> args = {}, std::string workDir = "",
                              std::int64_t timeout = 0) {
  ExecuteCommandRequest req;
  req.Command = std::move(program);
  if (!args.empty()) req.Args = std::move(args);
  req.WorkDir = std::move(workDir);
  req.Timeout = timeout;
  return req;
}

std::string exitMessage(int code) {
  return "命令执行完成,退出码: " + std::to_string(code) +
         " / Command completed with exit code: " + std::to_string(code);
}

TEST_F(SandboxTest, RefusedCommandsStartNothingAndWriteNoHistory) {
  struct Case {
    const char* name;
    ExecuteCommandRequest req;
    const char* label;
    std::string stderrText;
    const char* warnEvent;  // nullptr: none
  };
  const std::vector<Case> cases = {
      {"empty command", command(""), "参数验证失败 / Parameter validation failed", "invalid command", nullptr},
      {"negative timeout", command("/bin/true", {}, "", -1), "参数验证失败 / Parameter validation failed",
       "timeout cannot be negative", nullptr},
      {"timeout 3601", command("/bin/true", {}, "", 3601), "参数验证失败 / Parameter validation failed",
       "timeout exceeds maximum allowed timeout of 3600 seconds", nullptr},
      {"elevated", command("sudo", {"id"}), "权限检查失败 / Permission check failed",
       "command 'sudo' requires elevated permission", "command permission denied"},
      {"blacklisted", command("/sbin/shutdown.exe", {"now"}), "命令在黑名单中 / Command is blacklisted",
       "command is blacklisted", "blocked blacklisted command"},
      {"work_dir ..", command("/bin/true", {}, ".."), "工作目录验证失败 / Working directory validation failed",
       "path is outside sandbox directory", "path traversal attempt detected"},
      {"rm outside", command("rm", {"-f", "/etc/hostname"}), "命令参数验证失败 / Command arguments validation failed",
       "path is outside sandbox directory", "command contains invalid paths"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    ExecuteCommandResponse got = service->ExecuteCommand(c.req);
    EXPECT_FALSE(got.Success);
    EXPECT_EQ(got.ExitCode, -1);
    EXPECT_EQ(got.Stdout, "");
    EXPECT_EQ(got.Stderr, c.stderrText);
    EXPECT_EQ(got.Message, c.label);
    EXPECT_EQ(got.CurrentWorkDir, ".");
    if (c.warnEvent) {
      auto events = log.Events(c.warnEvent);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].at("level").as_string(), "WARN");
      if (events[0].contains("error")) {
        EXPECT_EQ(events[0].at("error").as_string(), c.stderrText);
      }
    }
    EXPECT_EQ(log.Count("executing command"), 0u);
    EXPECT_EQ(service->GetCommandHistory({}).Total, 0);
  }
  auto event = log.Events("command contains invalid paths").at(0);
  EXPECT_EQ(event.at("args"), boost::json::value(boost::json::array{"-f", "/etc/hostname"}));
}

TEST_F(SandboxTest, ExecuteCommandAcceptsTheLongestTimeout) {
  ExecuteCommandResponse got = service->ExecuteCommand(command("/bin/true", {}, "", 3600));
  EXPECT_TRUE(got.Success);
  EXPECT_EQ(got.ExitCode, 0);
  EXPECT_EQ(got.Message, "command executed successfully");
  EXPECT_EQ(got.CommandLine, "/bin/true");
}

TEST_F(SandboxTest, NonZeroExitIsReportedWithItsOutputAndAudited) {
  ExecuteCommandResponse got = service->ExecuteCommand(command("/bin/sh", {"-c", "echo out; echo err >&2; exit 2"}));
  EXPECT_FALSE(got.Success);
  EXPECT_EQ(got.ExitCode, 2);
  EXPECT_EQ(got.Stdout, "out\n");
  EXPECT_EQ(got.Stderr, "err\n");
  EXPECT_EQ(got.Message, exitMessage(2));
  EXPECT_EQ(got.CommandLine, "/bin/sh -c \"echo out; echo err >&2; exit 2\"");

  GetCommandHistoryResponse history = service->GetCommandHistory({});
  ASSERT_EQ(history.Total, 1);
  const CommandHistoryEntry& entry = *history.History->at(0);
  EXPECT_EQ(entry.ID.size(), 36u);
  EXPECT_EQ(entry.ID[14], '4');  // version 4
  EXPECT_EQ(entry.Command, "/bin/sh");
  EXPECT_EQ(entry.WorkDir, ".");
  EXPECT_EQ(entry.ExitCode, 2);
  EXPECT_FALSE(entry.Success);
  EXPECT_EQ(entry.PermissionLevel, 1);
  EXPECT_FALSE(entry.Environment.has_value());
  EXPECT_LE(entry.StartTime.instant, entry.EndTime.instant);

  auto executed = log.Events("command executed");
  ASSERT_EQ(executed.size(), 2u);  // the service's event, then the history's audit event
  EXPECT_EQ(executed[0].at("exit_code").to_number<int>(), 2);
  EXPECT_EQ(executed[0].at("success").as_bool(), false);
  const boost::json::object& audit = executed[1];
  EXPECT_EQ(audit.at("logger").as_string(), "audit");
  std::vector<std::string> keys;
  bool afterMsg = false;
  for (const auto& kv : audit) {
    if (afterMsg) keys.emplace_back(kv.key());
    if (kv.key() == "msg") afterMsg = true;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "command", "args", "work_dir", "user", "permission_level",
                                            "start_time", "end_time", "duration_ms", "exit_code", "success"}));
  EXPECT_EQ(audit.at("id").as_string(), entry.ID);
  EXPECT_EQ(audit.at("args"), boost::json::value(boost::json::array{"-c", "echo out; echo err >&2; exit 2"}));
}

TEST_F(SandboxTest, MissingProgramGivesExitCodeMinusOneAndAHistoryEntry) {
  ExecuteCommandResponse got = service->ExecuteCommand(command("hv-no-such-program-x"));
  EXPECT_FALSE(got.Success);
  EXPECT_EQ(got.ExitCode, -1);
  EXPECT_EQ(got.Message, exitMessage(-1));
  GetCommandHistoryResponse history = service->GetCommandHistory({});
  ASSERT_EQ(history.Total, 1);
  EXPECT_EQ(history.History->at(0)->ExitCode, -1);
  EXPECT_FALSE(history.History->at(0)->Success);
}

TEST_F(SandboxTest, ArgumentsReachTheProgramUninterpreted) {
  ExecuteCommandResponse got =
      service->ExecuteCommand(command("echo", {"a|b", "two words", "$HOME", "*", "'q'", "x;y"}));
  ASSERT_TRUE(got.Success) << got.Stderr;
  EXPECT_EQ(got.Stdout, "a|b two words $HOME * 'q' x;y\n");
  EXPECT_EQ(got.CommandLine, "echo a|b \"two words\" $HOME * 'q' x;y");

  // Only a space causes quoting, and quotes inside are not escaped.
  got = service->ExecuteCommand(command("/bin/echo", {"commit", "-m", "two words", "tab\there", "say \"hi\""}));
  EXPECT_EQ(got.CommandLine, "/bin/echo commit -m \"two words\" tab\there \"say \"hi\"\"");
}

TEST_F(SandboxTest, CommandsRunInTheWorkingDirectory) {
  fs::create_directories(root / "proj");
  fs::create_directories(root / "sub");
  ASSERT_TRUE(service->ChangeDirectory({"proj"}).ok());
  ExecuteCommandResponse got = service->ExecuteCommand(command("pwd"));
  ASSERT_TRUE(got.Success) << got.Stderr;
  EXPECT_EQ(got.Stdout, (root / "proj").string() + "\n");
  EXPECT_EQ(got.CurrentWorkDir, "proj");

  got = service->ExecuteCommand(command("pwd", {}, "sub"));  // relative to the root, not to proj
  EXPECT_EQ(got.Stdout, (root / "sub").string() + "\n");

  GetCommandHistoryResponse history = service->GetCommandHistory({});
  ASSERT_EQ(history.Total, 2);
  EXPECT_EQ(history.History->at(0)->WorkDir, "proj");  // as written, not resolved
  EXPECT_EQ(history.History->at(1)->WorkDir, "sub");
  auto executing = log.Events("executing command");
  ASSERT_EQ(executing.size(), 2u);
  EXPECT_EQ(executing[1].at("work_dir").as_string(), (root / "sub").string());
  EXPECT_EQ(executing[1].at("command_line").as_string(), "pwd");
}

TEST_F(SandboxTest, ChangeDirectoryIsAlwaysRelativeToTheRoot) {
  fs::create_directories(root / "a");
  fs::create_directories(root / "b");
  WriteFile("file.txt", "x");
  ASSERT_TRUE(service->ChangeDirectory({"a"}).ok());
  Result<OperationResponse> ok = service->ChangeDirectory({"b"});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Message, "directory changed successfully");
  EXPECT_EQ(service->GetWorkingDirectory().WorkDir, "b");  // not a/b
  auto changed = log.Events("working directory changed");
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[1].at("new_work_dir").as_string(), "b");

  struct Case {
    const char* path;
    const char* err;
  };
  const Case refused[] = {
      {"", "invalid path"},          {"file.txt", "not a directory"},
      {"missing", "path not found"}, {"..", "path is outside sandbox directory"},
      {"file.txt/x", nullptr},  // a lookup failure other than "missing"
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path);
    Result<OperationResponse> got = service->ChangeDirectory({c.path});
    ASSERT_FALSE(got.ok());
    if (c.err) {
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      EXPECT_EQ(got.error().message(),
                "failed to stat directory: stat " + (root / "file.txt/x").string() + ": not a directory");
    }
    EXPECT_EQ(service->GetWorkingDirectory().WorkDir, "b");
  }
  ASSERT_TRUE(service->ChangeDirectory({"/"}).ok());
  EXPECT_EQ(service->GetWorkingDirectory().WorkDir, ".");
}

TEST_F(SandboxTest, DeadlineKillsTheCommandAndWhatItStarted) {
  ExecuteCommandResponse got = service->ExecuteCommand(
      command("/bin/sh", {"-c", "sleep 30 & echo $! > grandchild.pid; echo started; wait"}, "", 1));
  EXPECT_FALSE(got.Success);
  EXPECT_EQ(got.ExitCode, -1);  // killed by a signal: no exit status
  EXPECT_TRUE(got.TimedOut);
  EXPECT_EQ(got.Message, "命令执行超时,已在 1 秒后终止 / Command timed out: killed after 1 s");
  EXPECT_EQ(got.Stdout, "started\n");  // output before the kill is kept
  pid_t grandchild = std::stoi(ReadFile("grandchild.pid"));
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(grandchild); }, 5s));
  EXPECT_EQ(service->GetCommandHistory({}).History->at(0)->ExitCode, -1);
}

TEST_F(SandboxTest, HistoryKeepsTheNewestThousandEntries) {
  ASSERT_TRUE(service->ExecuteCommand(command("/bin/true")).Success);
  const std::string first = service->GetCommandHistory({}).History->at(0)->ID;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(service->ExecuteCommand(command("/bin/true", {std::to_string(i)})).Success);
  }
  GetCommandHistoryResponse history = service->GetCommandHistory({.Limit = 100, .Offset = 0, .User = ""});
  EXPECT_EQ(history.Total, 1000);
  EXPECT_NE(history.History->at(0)->ID, first);
  EXPECT_EQ(history.History->at(0)->Args->at(0), "0");
  history = service->GetCommandHistory({.Limit = 1, .Offset = 999, .User = ""});
  EXPECT_EQ(history.History->at(0)->Args->at(0), "999");
}

class HistoryPagingTest : public SandboxTest {
 protected:
  HistoryPagingTest() {
    // 150 entries, alternately labelled alice and bob; entry i has the argument "i".
    for (int i = 0; i < 150; ++i) {
      Time t = Time::Now();
      service->addCommandHistory(service->createHistoryEntry("/bin/true", std::vector<std::string>{std::to_string(i)},
                                                             ".", 0, true, t, t, i % 2 ? "bob" : "alice", 2,
                                                             std::nullopt));
    }
  }
};

TEST_F(HistoryPagingTest, PagesFollowTheLimitAndOffsetRules) {
  struct Case {
    std::int64_t limit, offset;
    const char* user;
    std::int64_t total;
    int count;  // -1: null history
    int firstArg;
  };
  const Case cases[] = {
      {0, 0, "", 150, 100, 0},
      {-5, 0, "", 150, 100, 0},
      {500, 0, "", 150, 100, 0},
      {100, 0, "", 150, 100, 0},
      {1, 0, "", 150, 1, 0},
      {7, 3, "", 150, 7, 3},
      {5, -3, "", 150, 5, 0},
      {100, 120, "", 150, 30, 120},
      {10, 149, "", 150, 1, 149},
      {10, 150, "", 150, 0, 0},
      {10, 1000, "", 150, 0, 0},
      {10, INT64_MAX, "", 150, 0, 0},
      {INT64_MAX, 140, "", 150, 10, 140},
      {3, 1, "bob", 75, 3, 3},
      {0, 0, "alice", 75, 75, 0},
      {0, 0, "Alice", 0, -1, 0},
      {0, 0, "nobody", 0, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + " offset " + std::to_string(c.offset) + " user " + c.user);
    GetCommandHistoryResponse got = service->GetCommandHistory({.Limit = c.limit, .Offset = c.offset, .User = c.user});
    EXPECT_EQ(got.Total, c.total);
    if (c.count < 0) {
      EXPECT_FALSE(got.History.has_value());
      EXPECT_NE(json::Marshal(got).value().find("\"history\":null"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got.History.has_value());
    ASSERT_EQ(got.History->size(), static_cast<std::size_t>(c.count));
    if (c.count == 0) {
      EXPECT_NE(json::Marshal(got).value().find("\"history\":[]"), std::string::npos);
      continue;
    }
    EXPECT_EQ(got.History->front()->Args->at(0), std::to_string(c.firstArg));
  }
}

TEST_F(HistoryPagingTest, ClearEmptiesTheHistoryAndAuditsTheCount) {
  OperationResponse got = service->ClearCommandHistory();
  EXPECT_TRUE(got.Success);
  EXPECT_EQ(got.Message, "operation completed successfully");
  EXPECT_EQ(service->GetCommandHistory({}).Total, 0);
  EXPECT_FALSE(service->GetCommandHistory({}).History.has_value());
  service->ClearCommandHistory();  // an empty history clears as well

  auto events = log.Events("command history cleared");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_FALSE(events[0].contains("logger"));
  EXPECT_EQ(events[1].at("logger").as_string(), "audit");
  EXPECT_EQ(events[1].at("cleared_count").to_number<int>(), 150);
  EXPECT_EQ(events[3].at("cleared_count").to_number<int>(), 0);
}

}  // namespace
}  // namespace harborvault::sandbox::commands
