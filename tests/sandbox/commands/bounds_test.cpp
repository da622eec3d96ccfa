// What the command tools hold and start stays bounded: output a reply carries (beginning and end,
// the middle marked), the newest output a task keeps, the output all finished tasks keep, the tasks running at once,
// the text of a history entry; and a command ended by its own timeout says so.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sandbox/constants.hpp"
#include "sandbox/service.hpp"
#include "testutil/testutil.hpp"
#include "util/json.hpp"

namespace harborvault::sandbox::commands {
namespace {

using namespace std::chrono_literals;
using testutil::SandboxTest;
using testutil::WaitFor;

ExecuteCommandRequest command(std::string program, std::vector<std::string> args = {}, std::int64_t timeout = 0) {
  ExecuteCommandRequest req;
  req.Command = std::move(program);
  if (!args.empty()) req.Args = std::move(args);
  req.Timeout = timeout;
  return req;
}

ExecuteCommandAsyncRequest task(std::string program, std::vector<std::string> args = {}) {
  ExecuteCommandAsyncRequest req;
  req.Command = std::move(program);
  if (!args.empty()) req.Args = std::move(args);
  return req;
}

// What `seq 1 n` writes.
std::string seqOutput(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\n";
  return s;
}

bool validUTF8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// Splits "head\n... [N bytes omitted] ...\ntail"; false when the marker is missing.
bool splitAtMarker(const std::string& text, std::string& head, std::uint64_t& omitted, std::string& tail) {
  const std::string open = "\n... [";
  const std::string close = " bytes omitted] ...\n";
  std::size_t a = text.find(open);
  if (a == std::string::npos) return false;
  std::size_t b = text.find(close, a);
  if (b == std::string::npos) return false;
  head = text.substr(0, a);
  omitted = std::stoull(text.substr(a + open.size(), b - a - open.size()));
  tail = text.substr(b + close.size());
  return true;
}

class CommandBoundsTest : public SandboxTest {
 protected:
  void setLimits(std::size_t maxRunning, std::uint64_t budget, std::size_t replyBytes = kDefaultReplyOutputBytes) {
    service->SetCommandLimits(
        {.maxRunningTasks = maxRunning, .taskOutputBudget = budget, .replyOutputBytes = replyBytes});
  }
  std::string start(const ExecuteCommandAsyncRequest& req) {
    Result<ExecuteCommandAsyncResponse> got = service->ExecuteCommandAsync(req);
    if (!got.ok()) {
      ADD_FAILURE() << got.error().message();
      return "";
    }
    return got->TaskID;
  }
  CommandTask get(const std::string& id) { return *service->GetCommandTask({id})->Task; }
  // The task's thread appends the history entry after it has retired the task.
  bool historyHas(std::int64_t total) { return service->GetCommandHistory({}).Total == total; }
};

TEST_F(CommandBoundsTest, ReplyOutputKeepsTheBeginningAndTheEnd) {
  struct Case {
    const char* name;
    std::size_t replyBytes;
    std::string script;
    std::string full;  // what the command writes to the stream under test
    bool onStderr;
  };
  const std::string accents = [] {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "é";
    return s;
  }();
  const Case cases[] = {
      {"stdout over the bound", 1000, "seq 1 10000", seqOutput(10000), false},
      {"stderr over the bound", 1000, "seq 1 10000 >&2", seqOutput(10000), true},
      {"exactly the bound is whole", seqOutput(3000).size(), "seq 1 3000", seqOutput(3000), false},
      // 1003 bytes: both cuts fall inside a two-byte character and move to its edge.
      {"cut inside a character", 1003, "for i in $(seq 1 2000); do printf 'é'; done", accents, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setLimits(64, 1 << 20, c.replyBytes);
    ExecuteCommandResponse got = service->ExecuteCommand(command("/bin/sh", {"-c", c.script}));
    ASSERT_TRUE(got.Success) << got.Stderr;
    const std::string& text = c.onStderr ? got.Stderr : got.Stdout;
    EXPECT_EQ(c.onStderr ? got.Stdout : got.Stderr, "");
    if (c.full.size() <= c.replyBytes) {
      EXPECT_EQ(text, c.full);
      continue;
    }
    std::string head, tail;
    std::uint64_t omitted = 0;
    ASSERT_TRUE(splitAtMarker(text, head, omitted, tail)) << text;
    EXPECT_LE(head.size() + tail.size(), c.replyBytes);
    EXPECT_GE(head.size() + tail.size(), c.replyBytes - 6);  // at most a character's bytes lost on each side
    EXPECT_EQ(head.size() + omitted + tail.size(), c.full.size());
    EXPECT_EQ(head, c.full.substr(0, head.size()));
    EXPECT_EQ(tail, c.full.substr(c.full.size() - tail.size()));
    EXPECT_TRUE(validUTF8(head) && validUTF8(tail));
  }
}

TEST_F(CommandBoundsTest, DefaultReplyOutputFitsAReplyWhateverTheBytes) {
  // Every byte a control byte: the worst case for JSON escaping.
  ExecuteCommandResponse got =
      service->ExecuteCommand(command("/bin/sh", {"-c", "head -c 10485760 /dev/zero; head -c 10485760 /dev/zero >&2"}));
  ASSERT_TRUE(got.Success) << got.Message;
  std::string head, tail;
  std::uint64_t omitted = 0;
  ASSERT_TRUE(splitAtMarker(got.Stdout, head, omitted, tail));
  EXPECT_EQ(head.size() + tail.size(), kDefaultReplyOutputBytes);
  EXPECT_EQ(omitted, 10485760u - kDefaultReplyOutputBytes);
  Result<std::string> encoded = json::Marshal(got);
  ASSERT_TRUE(encoded.ok());
  // Sent twice on stdio, the second time as a string holding the JSON text: under 9 MiB.
  Result<std::string> asText = json::Marshal(*encoded);
  ASSERT_TRUE(asText.ok());
  EXPECT_LT(encoded->size() + asText->size(), 9u * 1024 * 1024);
}

TEST_F(CommandBoundsTest, TaskOutputKeepsTheNewestBytesForGetCommandTask) {
  setLimits(64, 1 << 20, 1000);
  const std::string id = start(task("seq", {"1", "10000"}));
  ASSERT_TRUE(WaitFor([&] { return historyHas(1); }));
  CommandTask done = get(id);
  EXPECT_EQ(done.Status, kTaskCompleted);
  const std::string all = seqOutput(10000);
  EXPECT_EQ(done.Stdout, "... [" + std::to_string(all.size() - 1000) + " earlier bytes dropped] ...\n" +
                             all.substr(all.size() - 1000));
}

TEST_F(CommandBoundsTest, DefaultTaskOutputFitsAReplyWhateverTheBytes) {
  // Every byte a control byte, on both streams; both readers of a task's output, each asking for
  // as much as it may.
  const std::string id = start(task("/bin/sh", {"-c", "head -c 10485760 /dev/zero; head -c 10485760 /dev/zero >&2"}));
  ASSERT_TRUE(WaitFor([&] { return historyHas(1); }));
  const CommandTask done = get(id);
  ASSERT_EQ(done.Status, kTaskCompleted);
  Result<ReadTaskOutputResponse> read = service->ReadTaskOutput({.TaskID = id, .MaxBytes = std::int64_t(64) << 20});
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->Stdout.size(), kDefaultReplyOutputBytes);
  EXPECT_EQ(read->SkippedBytes, 2 * (10485760 - std::int64_t(kDefaultReplyOutputBytes)));
  for (const Result<std::string>& encoded : {json::Marshal(GetCommandTaskResponse{done}), json::Marshal(*read)}) {
    ASSERT_TRUE(encoded.ok());
    // Sent twice on stdio, the second time as a string holding the JSON text: under 9 MiB.
    Result<std::string> asText = json::Marshal(*encoded);
    ASSERT_TRUE(asText.ok());
    EXPECT_LT(encoded->size() + asText->size(), 9u * 1024 * 1024);
    EXPECT_GT(encoded->size(), 2u * kDefaultReplyOutputBytes);  // the kept output is really in it
  }
}

TEST_F(CommandBoundsTest, FinishedTasksGiveUpOutputOldestFirstPastTheBudget) {
  // Each task keeps 1500 bytes; two fit a budget of 3000, the third takes the first one's.
  setLimits(64, 3000);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(
        start(task("/bin/sh", {"-c", "head -c 1000 /dev/zero | tr '\\0' o; head -c 500 /dev/zero | tr '\\0' e >&2"})));
    ASSERT_TRUE(WaitFor([&] { return historyHas(i + 1); }));
  }
  CommandTask oldest = get(ids[0]);
  EXPECT_TRUE(oldest.OutputDropped);
  EXPECT_EQ(oldest.Stdout, "");
  EXPECT_EQ(oldest.Stderr, "");
  EXPECT_EQ(oldest.Status, kTaskCompleted);  // the record stays
  EXPECT_EQ(oldest.ExitCode, 0);
  for (std::size_t i = 1; i < ids.size(); ++i) {
    CommandTask kept = get(ids[i]);
    EXPECT_FALSE(kept.OutputDropped);
    EXPECT_EQ(kept.Stdout, std::string(1000, 'o'));
    EXPECT_EQ(kept.Stderr, std::string(500, 'e'));
  }
  // The member is there only when the output went.
  EXPECT_NE(json::Marshal(oldest)->find("\"output_dropped\":true"), std::string::npos);
  EXPECT_EQ(json::Marshal(get(ids[2]))->find("output_dropped"), std::string::npos);

  // A budget of nothing keeps no output at all, even of the newest task.
  setLimits(64, 0);
  const std::string last = start(task("echo", {"x"}));
  ASSERT_TRUE(WaitFor([&] { return historyHas(4); }));
  EXPECT_TRUE(get(last).OutputDropped);
  EXPECT_TRUE(get(ids[2]).OutputDropped);
}

TEST_F(CommandBoundsTest, RunningTaskCapRefusesTheNextStartAndStartsNothing) {
  setLimits(2, 1 << 20);
  const std::string first = start(task("sleep", {"30"}));
  const std::string second = start(task("sleep", {"30"}));
  Result<ExecuteCommandAsyncResponse> third =
      service->ExecuteCommandAsync(task("/bin/sh", {"-c", "echo ran > ran.txt"}));
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().message(), "too many running tasks: 2 (the limit); wait for one to finish or cancel one");
  EXPECT_EQ(log.Count("async command task created"), 2u);

  // Once one of them has finished, there is room again.
  ASSERT_TRUE(service->CancelCommandTask({first}).ok());
  ASSERT_TRUE(WaitFor([&] { return historyHas(1); }));
  const std::string next = start(task("/bin/sh", {"-c", "echo ran > ran.txt"}));
  ASSERT_TRUE(WaitFor([&] { return historyHas(2); }));
  EXPECT_EQ(ReadFile("ran.txt"), "ran\n");  // written only by the task that was let in
  ASSERT_TRUE(service->CancelCommandTask({second}).ok());
  ASSERT_TRUE(WaitFor([&] { return historyHas(3); }));
}

TEST_F(CommandBoundsTest, PermissionLevelOutsideZeroToThreeIsRefused) {
  // With room for one task, a refused request that took a slot would keep the sleep out.
  setLimits(1, 1 << 20);
  for (std::int64_t level : {4, -1, 100}) {
    SCOPED_TRACE(level);
    ExecuteCommandAsyncRequest req = task("sleep", {"30"});
    req.PermissionLevel = level;
    Result<ExecuteCommandAsyncResponse> got = service->ExecuteCommandAsync(req);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              "invalid permission level: " + std::to_string(level) + " (must be between 0 and 3)");
  }
  EXPECT_EQ(log.Count("async command task created"), 0u);
  ExecuteCommandAsyncRequest valid = task("sleep", {"30"});
  valid.PermissionLevel = 3;
  const std::string id = start(valid);
  ASSERT_TRUE(service->CancelCommandTask({id}).ok());
  ASSERT_TRUE(WaitFor([&] { return historyHas(1); }));
}

TEST_F(CommandBoundsTest, HistoryKeepsAtMostFourKiBOfEachText) {
  const std::string big(1 << 20, 'x');
  std::string accents;
  for (int i = 0; i < 3000; ++i) accents += "é";
  const std::string longName = "/bin/" + std::string(5000, 'y');
  // Both fail to start (too long an argument, no such program) and are recorded all the same.
  ASSERT_FALSE(service->ExecuteCommand(command("/bin/echo", {big, "short", accents})).Success);
  ASSERT_FALSE(service->ExecuteCommand(command(longName)).Success);
  GetCommandHistoryResponse history = service->GetCommandHistory({});
  ASSERT_EQ(history.History->size(), 2u);

  struct Case {
    const char* name;
    std::string original;
    std::string kept;
  };
  const auto& args = *history.History->at(0)->Args;
  ASSERT_EQ(args.size(), 3u);
  const Case cases[] = {
      {"long argument", big, args[0]},
      {"short argument", "short", args[1]},
      {"multi-byte argument", accents, args[2]},
      {"long command", longName, history.History->at(1)->Command},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LE(c.kept.size(), kMaxHistoryTextBytes);
    if (c.original.size() <= kMaxHistoryTextBytes) {
      EXPECT_EQ(c.kept, c.original);
      continue;
    }
    const std::size_t marker = c.kept.rfind("... [");
    ASSERT_NE(marker, std::string::npos) << c.kept.substr(c.kept.size() - 60);
    const std::string prefix = c.kept.substr(0, marker);
    EXPECT_EQ(c.original.compare(0, prefix.size(), prefix), 0);
    EXPECT_TRUE(validUTF8(prefix));
    EXPECT_EQ(c.kept.substr(marker), "... [" + std::to_string(c.original.size() - prefix.size()) + " bytes omitted]");
  }
  // The audit line is written from the entry: it carries the cut text too.
  std::vector<boost::json::object> executed = log.Events("command executed");
  ASSERT_FALSE(executed.empty());
  for (const boost::json::object& e : executed) EXPECT_LT(boost::json::serialize(e).size(), 32u * 1024);
}

TEST_F(CommandBoundsTest, OwnTimeoutIsToldApartFromAStartFailure) {
  struct Case {
    const char* name;
    ExecuteCommandRequest req;
    bool timedOut;
    std::string message;
  };
  const Case cases[] = {
      {"killed by its timeout", command("sleep", {"30"}, 1), true,
       "命令执行超时,已在 1 秒后终止 / Command timed out: killed after 1 s"},
      {"failed to start", command("/nonexistent/program"), false,
       "命令执行完成,退出码: -1 / Command completed with exit code: -1"},
      {"killed by a signal", command("/bin/sh", {"-c", "kill -9 $$"}), false,
       "命令执行完成,退出码: -1 / Command completed with exit code: -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecuteCommandResponse got = service->ExecuteCommand(c.req);
    EXPECT_EQ(got.ExitCode, -1);
    EXPECT_FALSE(got.Success);
    EXPECT_EQ(got.TimedOut, c.timedOut);
    EXPECT_EQ(got.Message, c.message);
    const std::string encoded = *json::Marshal(got);
    EXPECT_EQ(encoded.find("\"timed_out\":true") != std::string::npos, c.timedOut) << encoded;
    EXPECT_EQ(encoded.find("timed_out") != std::string::npos, c.timedOut) << encoded;
  }
}

}  // namespace
}  // namespace harborvault::sandbox::commands
