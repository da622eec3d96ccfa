// What the log keeps of commands: no credential from a command line, in the "executing command"
// line or the audit trail, and an audit line for every audited event however many come at once.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "sandbox/service.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::sandbox::commands {
namespace {

using testutil::TempDir;

// The logger as the server runs it: sampled, lines collected.
struct SampledLog {
  SampledLog() {
    LoggerOptions opts;
    opts.sink = [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
    logger = NewLogger(opts);
  }
  // Lines of msg, of the audit trail only or of the service's own logger only.
  std::size_t Count(std::string_view msg, bool audit) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const std::string& l : lines) {
      n += l.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos &&
           (l.find("\"logger\":\"audit\"") != std::string::npos) == audit;
    }
    return n;
  }
  std::mutex mu;
  std::vector<std::string> lines;
  Logger logger;
};

TEST(CommandLog, CredentialsOnACommandLineNeverReachTheLog) {
  TempDir tmp;
  SampledLog log;
  auto service = NewService(tmp.path().string(), log.logger).value();
  ExecuteCommandRequest req;
  req.Command = "/bin/echo";
  req.Args = std::vector<std::string>{"GITHUB_TOKEN=ZQ1", "-H",  "Authorization: Bearer ZQ2",
                                      "Bearer",           "ZQ3", "https://ZQ4:ZQ5@h/?access_token=ZQ6&x=1",
                                      "--password=ZQ7"};
  ExecuteCommandResponse resp = service->ExecuteCommand(req, CallContext{});
  ASSERT_EQ(resp.ExitCode, 0) << resp.Stderr;
  // The command itself got them all.
  EXPECT_NE(resp.Stdout.find("ZQ2"), std::string::npos);
  ASSERT_EQ(log.Count("executing command", false), 1u);
  ASSERT_EQ(log.Count("command executed", true), 1u);
  for (const std::string& line : log.lines) {
    for (const char* secret : {"ZQ1", "ZQ2", "ZQ3", "ZQ4", "ZQ5", "ZQ6", "ZQ7"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
    }
  }
}

TEST(CommandLog, TheAuditTrailIsNeverSampled) {
  TempDir tmp;
  SampledLog log;
  auto service = NewService(tmp.path().string(), log.logger).value();
  // Far more than the sampler lets through in a second for one message.
  for (int i = 0; i < 1000; ++i) service->ClearCommandHistory();
  EXPECT_EQ(log.Count("command history cleared", true), 1000u);
  EXPECT_LT(log.Count("command history cleared", false), 1000u);  // the service's own line is sampled
}

}  // namespace
}  // namespace harborvault::sandbox::commands
