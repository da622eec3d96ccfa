// Background command tasks against real child processes: lifecycle, failures, environment,
// cancellation that really stops the command, and retention of finished tasks.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/service.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::sandbox::commands {
namespace {

using namespace std::chrono_literals;
using testutil::ProcessGone;
using testutil::SandboxTest;
using testutil::WaitFor;
namespace fs = std::filesystem;

// 8-4-4-4-12 lower-case hexadecimal digits, version 4, RFC 4122 variant.
bool isUUIDv4(const std::string& id) {
  // Must come first: the reads of id[14] and id[19] at the end rely on this length.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Checks both directions: a dash at each of the four positions and at no other.
    if (dash != (id[i] == '-')) return false;
    // The cast is needed because isdigit is undefined for negative char values. Upper-case digits
    // fail the range test.
    if (!dash && !std::isdigit(static_cast<unsigned char>(id[i])) && (id[i] < 'a' || id[i] > 'f')) return false;
  }
  // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth and
  // holds the variant: its top two bits are 1 and 0, which leaves 8, 9, a or b.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

// Leaves Args unset when there are none, so such a request looks like one that omitted the member.
// The permission level stays at its default of 0, which means the service's own level.
ExecuteCommandAsyncRequest task(std::string program, std::vector<std::string> args = {}) {
  ExecuteCommandAsyncRequest req;
  req.Command = std::move(program);
  if (!args.empty()) req.Args = std::move(args);
  return req;
}

// The helpers return values, so they can't use ASSERT, which needs a void function. They record a
// failure and return an empty value instead, and the test runs on to its next assertion.
class CommandTaskTest : public SandboxTest {
 protected:
  std::string start(const ExecuteCommandAsyncRequest& req) {
    Result<ExecuteCommandAsyncResponse> got = service->ExecuteCommandAsync(req);
    if (!got.ok()) {
      ADD_FAILURE() << got.error().message();
      return "";
    }
    EXPECT_EQ(got->Message, "command task created successfully");
    return got->TaskID;
  }
  // Returns a snapshot: a test that waits for a change has to call this again, not look at an
  // earlier result.
  CommandTask get(const std::string& id) {
    Result<GetCommandTaskResponse> got = service->GetCommandTask({id});
    if (!got.ok()) {
      ADD_FAILURE() << got.error().message();
      return {};
    }
    return *got->Task;
  }
  // A cancelled task doesn't count as finished here, so waiting on this after a cancellation would
  // run into the time limit. Such tests wait for the history entry instead.
  bool finished(const std::string& id) {
    std::string s = get(id).Status;
    return s == kTaskCompleted || s == kTaskFailed;
  }
  // The task's thread appends the history entry last of all.
  bool historyHas(std::int64_t total) { return service->GetCommandHistory({}).Total == total; }
};

TEST_F(CommandTaskTest, TaskRunsInTheBackgroundToCompletion) {
  ExecuteCommandAsyncRequest req = task("/bin/sh", {"-c", "echo hi; echo warn >&2"});
  req.User = "alice";
  const std::string id = start(req);
  EXPECT_TRUE(isUUIDv4(id)) << id;
  CommandTask early = get(id);
  // The task's thread may have got anywhere by now, so all three states of a healthy run are
  // accepted; a failed state is not.
  EXPECT_TRUE(early.Status == kTaskPending || early.Status == kTaskRunning || early.Status == kTaskCompleted);

  ASSERT_TRUE(WaitFor([&] { return finished(id); }));
  CommandTask done = get(id);
  EXPECT_EQ(done.Status, kTaskCompleted);
  EXPECT_EQ(done.ExitCode, 0);
  EXPECT_EQ(done.Stdout, "hi\n");
  EXPECT_EQ(done.Stderr, "warn\n");
  EXPECT_EQ(done.Error, "");
  EXPECT_EQ(done.User, "alice");
  EXPECT_FALSE(done.StartTime.IsZero());
  // Equality is allowed, since a very short command may start and end on the same clock reading.
  EXPECT_LE(done.StartTime.instant, done.EndTime.instant);

  // A second wait is needed because the status turns final before the history entry is appended;
  // without it, at(0) could run on an empty list.
  ASSERT_TRUE(WaitFor([&] { return historyHas(1); }));
  GetCommandHistoryResponse history = service->GetCommandHistory({});
  const CommandHistoryEntry& entry = *history.History->at(0);
  EXPECT_TRUE(entry.Success);
  EXPECT_EQ(entry.User, "alice");
  EXPECT_EQ(entry.WorkDir, ".");  // the working directory current when it ran
  // The level as requested, not the service's level of 1 that was applied in its place.
  EXPECT_EQ(entry.PermissionLevel, 0);
  EXPECT_EQ(entry.StartTime, done.StartTime);
  EXPECT_EQ(entry.EndTime, done.EndTime);
  auto created = log.Events("async command task created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].at("task_id").as_string(), id);
}

// Three ways to fail once the task's checks have passed. A command that exits keeps its own code
// and its output; one that couldn't start or ran out of time has no exit code and gets -1. All
// three leave a history entry marked unsuccessful.
TEST_F(CommandTaskTest, RunFailuresAreRecordedInTheTask) {
  struct Case {
    const char* name;
    ExecuteCommandAsyncRequest req;
    std::int64_t exitCode;
    const char* error;
    const char* stdoutText;
  };
  ExecuteCommandAsyncRequest expired = task("/bin/true");
  // A negative timeout puts the deadline in the past, so the task fails without waiting for
  // anything.
  expired.Timeout = -1;
  const std::vector<Case> cases = {
      {"exit 3", task("/bin/sh", {"-c", "echo out; exit 3"}), 3, "exit status 3", "out\n"},
      {"missing program", task("hv-no-such-program-x"), -1,
       "exec: \"hv-no-such-program-x\": executable file not found in $PATH", ""},
      {"timeout -1", expired, -1, "context deadline exceeded", ""},
  };
  std::int64_t entries = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = start(c.req);
    ASSERT_TRUE(WaitFor([&] { return finished(id); }));
    CommandTask got = get(id);
    EXPECT_EQ(got.Status, kTaskFailed);
    EXPECT_EQ(got.ExitCode, c.exitCode);
    EXPECT_EQ(got.Error, c.error);
    EXPECT_EQ(got.Stdout, c.stdoutText);
    // The rows share one history, so each waits for its own entry before back() is read; otherwise
    // back() could still be the previous row's.
    ASSERT_TRUE(WaitFor([&] { return historyHas(entries + 1); }));
    ++entries;
    EXPECT_FALSE(service->GetCommandHistory({}).History->back()->Success);
  }
  EXPECT_EQ(log.Count("async command task failed"), 0u);  // those ran: the history records them
}

// The working directory and the paths of removal commands are checked on the task's thread.
// ExecuteCommandAsync therefore succeeds, and the refusal shows up in the task and the log. No
// command ran, so the history stays empty.
TEST_F(CommandTaskTest, ChecksInsideTheTaskFailItWithoutHistory) {
  ExecuteCommandAsyncRequest outside = task("/bin/true");
  outside.WorkDir = "..";
  ExecuteCommandAsyncRequest removal = task("rm", {"-rf", "/etc"});
  struct Case {
    ExecuteCommandAsyncRequest req;
    const char* error;
  };
  const Case cases[] = {
      {outside, "path is outside sandbox directory"},
      {removal, "path is outside sandbox directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Lets the count of 1 awaited below mean this row's event and not the previous one's.
    log.Clear();
    const std::string id = start(c.req);  // the task exists before its checks run
    ASSERT_TRUE(WaitFor([&] { return finished(id); }));
    CommandTask got = get(id);
    EXPECT_EQ(got.Status, kTaskFailed);
    EXPECT_EQ(got.ExitCode, -1);
    EXPECT_EQ(got.Error, c.error);
    EXPECT_FALSE(got.EndTime.IsZero());
    // Waited for separately, since a final status doesn't promise that the log line has been
    // written yet.
    ASSERT_TRUE(WaitFor([&] { return log.Count("async command task failed") == 1; }));
    auto event = log.Events("async command task failed")[0];
    EXPECT_EQ(event.at("level").as_string(), "ERROR");
    EXPECT_EQ(event.at("task_id").as_string(), id);
    EXPECT_EQ(event.at("command").as_string(), c.req.Command);
    EXPECT_EQ(event.at("error").as_string(), c.error);
  }
  EXPECT_EQ(service->GetCommandHistory({}).Total, 0);
}

// These checks run before a task exists, so the caller gets the error directly. Permission comes
// before the blacklist: at level 0 "shutdown" gets the read-only message although it is
// blacklisted too.
TEST_F(CommandTaskTest, RefusalsAtCreationMakeNoTask) {
  ASSERT_TRUE(service->SetPermissionLevel({0}).ok());
  struct Case {
    ExecuteCommandAsyncRequest req;
    const char* error;
  };
  ExecuteCommandAsyncRequest levelZero = task("/bin/true");
  const Case cases[] = {
      {task(""), "invalid command"},
      {task("shutdown"), "command 'shutdown' is not allowed with read-only permission"},
      {levelZero, "command '/bin/true' is not allowed with read-only permission"},  // 0 means the service level
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Result<ExecuteCommandAsyncResponse> got = service->ExecuteCommandAsync(c.req);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
  ExecuteCommandAsyncRequest blacklisted = task("/sbin/SHUTDOWN", {"now"});
  // Level 3 carries the request past the permission check, so that the blacklist is what refuses
  // it. No level lifts the blacklist here.
  blacklisted.PermissionLevel = 3;
  Result<ExecuteCommandAsyncResponse> got = service->ExecuteCommandAsync(blacklisted);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "command is blacklisted");
  EXPECT_EQ(log.Count("blocked blacklisted command"), 1u);
  EXPECT_EQ(log.Count("async command task created"), 0u);
}

TEST_F(CommandTaskTest, RequestLevelLiftsAReadOnlyService) {
  ASSERT_TRUE(service->SetPermissionLevel({0}).ok());
  ExecuteCommandAsyncRequest req = task("/bin/true");
  // Replaces the service's level for this task alone, and both the task and its history entry
  // record the 2.
  req.PermissionLevel = 2;
  const std::string id = start(req);
  ASSERT_TRUE(WaitFor([&] { return finished(id); }));
  EXPECT_EQ(get(id).Status, kTaskCompleted);
  EXPECT_EQ(get(id).PermissionLevel, 2);
  ASSERT_TRUE(WaitFor([&] { return historyHas(1); }));
  EXPECT_EQ(service->GetCommandHistory({}).History->at(0)->PermissionLevel, 2);
}

TEST_F(CommandTaskTest, ExplicitEnvironmentIsAllTheChildSees) {
  // Asks for the program by bare name although the map below has no PATH, so finding it must not
  // depend on the request's variables.
  ExecuteCommandAsyncRequest req = task("env");
  req.Environment = std::map<std::string, std::string>{{"HV_ONLY", "one value"}};
  const std::string id = start(req);
  ExecuteCommandAsyncRequest inherit = task("env");
  inherit.Environment.emplace();  // empty: inherited, like no map at all
  const std::string inheritID = start(inherit);

  ASSERT_TRUE(WaitFor([&] { return finished(id) && finished(inheritID); }));
  // Compared whole, because a single inherited variable would add another line.
  EXPECT_EQ(get(id).Stdout, "HV_ONLY=one value\n");
  EXPECT_EQ(get(id).Status, kTaskCompleted);
  EXPECT_NE(get(inheritID).Stdout.find("PATH="), std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return historyHas(2); }));
  GetCommandHistoryResponse history = service->GetCommandHistory({});
  // The two tasks run side by side and may finish in either order, so the entry is picked by its
  // environment, not its position.
  for (const auto& entry : *history.History) {
    if (entry->Environment && !entry->Environment->empty()) {
      EXPECT_EQ(entry->Environment->at("HV_ONLY"), "one value");
    }
  }
}

// Loader and start-up variables run code of the client's choosing inside whatever program is
// allowed, so below level 2 they are refused before anything starts, like a refused command.
TEST_F(CommandTaskTest, StartUpVariablesNeedLevelTwo) {
  struct Case {
    CommandPermissionLevel serviceLevel;
    CommandPermissionLevel requested;
    const char* name;
    bool refused;
  };
  // The effective level is the requested one, or the service's when that is 0; below 2 the listed
  // names are refused. "LD_" is matched as a prefix, so the bare "LD_" is caught and "OLD_PATH" is
  // not. Names such as "ENV" must match in full, which lets "ENVIRONMENT" through.
  const Case cases[] = {
      {1, 0, "LD_PRELOAD", true},
      {1, 0, "LD_LIBRARY_PATH", true},
      {1, 0, "LD_", true},
      {0, 0, "BASH_ENV", true},
      {1, 0, "ENV", true},
      {1, 0, "PYTHONSTARTUP", true},
      {1, 0, "PERL5OPT", true},
      {1, 0, "RUBYOPT", true},
      {1, 0, "NODE_OPTIONS", true},
      {1, 0, "GCONV_PATH", true},
      {1, 0, "PROMPT_COMMAND", true},
      {3, 1, "LD_AUDIT", true},  // a request that lowers its level lowers it for this too
      {2, 0, "LD_PRELOAD", false},
      {0, 2, "BASH_ENV", false},
      {1, 3, "PROMPT_COMMAND", false},
      {1, 0, "ld_preload", false},  // the loader reads the upper-case name only
      {1, 0, "OLD_PATH", false},
      {1, 0, "ENVIRONMENT", false},
      {0, 0, "HV_PLAIN", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("service level ") + std::to_string(c.serviceLevel) + ", requested " +
                 std::to_string(c.requested) + ", variable " + c.name);
    ASSERT_TRUE(service->SetPermissionLevel({c.serviceLevel}).ok());
    // echo is allowed even at level 0, so the rows at that level get past the command check and
    // reach the one on variables.
    ExecuteCommandAsyncRequest req = task("echo", {"hello"});
    req.PermissionLevel = c.requested;
    // The empty value shows that the name alone decides, and the harmless first entry that one bad
    // name refuses the whole request. In the HV_PLAIN row the key occurs twice; the map keeps the
    // first, "1".
    req.Environment = std::map<std::string, std::string>{{"HV_PLAIN", "1"}, {c.name, ""}};
    Result<ExecuteCommandAsyncResponse> got = service->ExecuteCommandAsync(req);
    if (c.refused) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(),
                std::string("environment variable '") + c.name + "' is not allowed below permission level 2");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      ASSERT_TRUE(WaitFor([&] { return finished(got->TaskID); }));
      EXPECT_EQ(get(got->TaskID).Status, kTaskCompleted);
    }
  }

  // The attack itself: a shell allowed at level 1 would source the client's script on start-up.
  ASSERT_TRUE(service->SetPermissionLevel({1}).ok());
  // bash reads the file named by BASH_ENV when it starts non-interactively, so the marker appears
  // if the shell starts at all, whatever its -c text does.
  WriteFile("hook.sh", "echo ran > " + (root / "marker").string() + "\n");
  log.Clear();
  const std::int64_t before = service->GetCommandHistory({}).Total;
  ExecuteCommandAsyncRequest req = task("bash", {"-c", "true"});
  req.Environment = std::map<std::string, std::string>{{"BASH_ENV", (root / "hook.sh").string()}};
  Result<ExecuteCommandAsyncResponse> got = service->ExecuteCommandAsync(req);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "environment variable 'BASH_ENV' is not allowed below permission level 2");
  EXPECT_EQ(log.Count("async command task created"), 0u);
  std::this_thread::sleep_for(200ms);  // time enough for a wrongly started shell to leave its mark
  EXPECT_FALSE(fs::exists(root / "marker"));
  EXPECT_EQ(service->GetCommandHistory({}).Total, before);

  // At level 2 the same request runs, and the variable reaches the child as before.
  req.PermissionLevel = 2;
  const std::string id = start(req);
  ASSERT_TRUE(WaitFor([&] { return finished(id); }));
  EXPECT_EQ(get(id).Status, kTaskCompleted);
  EXPECT_TRUE(fs::exists(root / "marker"));
}

TEST_F(CommandTaskTest, CancelStopsTheCommandAndItsChildren) {
  // The sleep is a child of the shell, and `wait` keeps the shell alive beside it. Killing the
  // shell alone would leave the sleep running, so the test follows the sleep's process ID, which
  // `$!` gives.
  const std::string id = start(task("/bin/sh", {"-c", "sleep 30 & echo $! > child.pid; echo started; wait"}));
  // The shell creates the file before echo fills it. Without the size check, stoi could be handed
  // an empty string and throw.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(root / "child.pid") && fs::file_size(root / "child.pid") > 0; }));
  const pid_t child = std::stoi(ReadFile("child.pid"));

  Result<OperationResponse> cancelled = service->CancelCommandTask({id});
  ASSERT_TRUE(cancelled.ok()) << cancelled.error().message();
  EXPECT_EQ(cancelled->Message, "task cancelled successfully");
  // The status changes within the cancel call itself, before the process is known to have ended.
  EXPECT_EQ(get(id).Status, kTaskCancelled);

  // Generous bound: the kill is immediate, the machine may be busy.
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(child); }, 5s));
  // The history entry comes last, so once it is there the thread has finished with the task and
  // the fields below are settled.
  ASSERT_TRUE(WaitFor([&] { return historyHas(1); }, 5s));
  CommandTask got = get(id);
  EXPECT_EQ(got.Status, kTaskCancelled);  // not overwritten when the process ends
  EXPECT_EQ(got.ExitCode, -1);
  EXPECT_EQ(got.Error, "signal: killed");
  EXPECT_EQ(got.Stdout, "started\n");
  EXPECT_FALSE(got.EndTime.IsZero());
  EXPECT_FALSE(service->GetCommandHistory({}).History->at(0)->Success);

  // A second cancellation is refused and must not log, which leaves one event.
  Result<OperationResponse> again = service->CancelCommandTask({id});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "task cannot be cancelled, current status: cancelled");
  auto events = log.Events("command task cancelled");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("task_id").as_string(), id);
}

TEST_F(CommandTaskTest, ReadingAndCancellingNeedAKnownID) {
  const std::string id = start(task("/bin/true"));
  ASSERT_TRUE(WaitFor([&] { return finished(id); }));
  Result<OperationResponse> late = service->CancelCommandTask({id});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "task cannot be cancelled, current status: completed");

  for (const char* missing : {"", "no-such-task"}) {
    // An empty ID and an unknown one get different messages, the same from both calls. `*missing`
    // is the terminating zero for "", which selects "task_id is required".
    const std::string want = *missing ? std::string("task not found: ") + missing : "task_id is required";
    Result<GetCommandTaskResponse> got = service->GetCommandTask({missing});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), want);
    Result<OperationResponse> cancel = service->CancelCommandTask({missing});
    ASSERT_FALSE(cancel.ok());
    EXPECT_EQ(cancel.error().message(), want);
  }
}

TEST_F(CommandTaskTest, OnlyTheNewestThousandFinishedTasksAreKept) {
  // Started faster than they finish: the running-task cap must not be what this test meets.
  CommandLimits limits = service->GetCommandLimits();
  // The limits are read, changed and written back so that the others keep their values.
  limits.maxRunningTasks = 2000;
  service->SetCommandLimits(limits);
  // Started before all the others: if eviction went by age alone, this task would be the first to
  // go.
  const std::string running = start(task("sleep", {"30"}));
  const std::string oldest = start(task("/bin/true"));
  // Fixes the finishing order. With this one done before the next 1000 start, the finished tasks
  // number 1001 and this is the one that has to leave.
  ASSERT_TRUE(WaitFor([&] { return finished(oldest); }));
  // Failing their working-directory check, these finish without starting a process.
  ExecuteCommandAsyncRequest quick = task("/bin/true");
  quick.WorkDir = "..";
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(start(quick));
  // The long limit allows for a thousand tasks on a slow machine.
  ASSERT_TRUE(WaitFor([&] { return log.Count("async command task failed") == 1000; }, 60s));

  Result<GetCommandTaskResponse> evicted = service->GetCommandTask({oldest});
  ASSERT_FALSE(evicted.ok());
  EXPECT_EQ(evicted.error().message(), "task not found: " + oldest);
  for (const std::string& id : ids) ASSERT_TRUE(service->GetCommandTask({id}).ok());
  EXPECT_EQ(get(running).Status, kTaskRunning);  // never evicted while it runs
  ASSERT_TRUE(service->CancelCommandTask({running}).ok());
  // Two entries: the first /bin/true and the cancelled sleep. The thousand failed checks leave
  // none.
  ASSERT_TRUE(WaitFor([&] { return historyHas(2); }));
}

TEST(CommandTaskLifetimeTest, DestroyingTheServiceStopsItsTasks) {
  // Declared before the service, so both outlive it even when an assertion leaves the test early:
  // the service writes to this log and works in this directory.
  testutil::TempDir tmp;
  testutil::CapturedLog log;
  auto made = NewService((tmp.path() / "box").string(), log.logger);
  ASSERT_TRUE(made.ok());
  // Moved out of `made`, which then holds no second reference; otherwise reset() below would not
  // destroy the service.
  std::shared_ptr<Service> service = std::move(made).value();
  // `exec` turns the shell into the sleep under the same process ID, so the number written by `$$`
  // is that of the process to watch.
  ExecuteCommandAsyncRequest req = task("/bin/sh", {"-c", "echo $$ > sh.pid; exec sleep 30"});
  ASSERT_TRUE(service->ExecuteCommandAsync(req).ok());
  const fs::path pidFile = tmp.path() / "box" / "sh.pid";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; }));
  pid_t pid;
  std::ifstream(pidFile) >> pid;
  service.reset();  // waits for the task's thread, which no longer outlives what it uses
  // Checked once, with no waiting: the process has to be gone by the time the destructor returns.
  EXPECT_TRUE(ProcessGone(pid));
}

}  // namespace
}  // namespace harborvault::sandbox::commands
