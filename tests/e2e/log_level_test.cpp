// -log-level on the built binary: the least severe line written, for every line but the audit
// trail's, which a level never hides.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "e2e/e2e_util.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::e2e {
namespace {

namespace bj = boost::json;

// What one run of the binary wrote to its error stream, parsed. sessionAt fills levels from
// events, so the same index in both means the same line.
struct Logged {
  std::vector<std::string> levels;  // of every line, in order
  std::vector<bj::object> events;
  // The whole msg has to match, not a part of it. An event without a msg key makes at throw, which
  // fails the test.
  bool Has(std::string_view msg) const {
    for (const bj::object& e : events) {
      if (e.at("msg").as_string() == msg) return true;
    }
    return false;
  }
};

// A stdio session at the level: a tool call and a command (which the audit trail records).
Logged sessionAt(const std::string& level) {
  testutil::TempDir tmp;
  Child c = Spawn({"-sandbox", (tmp.path() / "box").string(), "-log-level", level});
  WriteAll(c.in, kInitializeRequest + "\n");
  WriteAll(c.in, ToolCall(2, "get_current_time", {{"timezone", "UTC"}}) + "\n");
  // The echo is here for the audit trail: it causes the "command executed" line the first test
  // looks for at each level.
  WriteAll(
      c.in,
      ToolCall(3, "execute_command", {{"command", "echo"}, {"args", bj::array{"audited"}}, {"work_dir", "."}}) + "\n");
  std::string pending;
  // Both replies are awaited before the input is closed, so the two calls have been answered by
  // the time the session ends.
  ReplyWithID(c, pending, 2);
  ReplyWithID(c, pending, 3);
  // Closing the input ends the session; until the process exits, its error stream stays open and
  // the read below would have no end to reach.
  CloseFd(c.in);
  std::string err = ReadAll(c.err);
  Wait(c);
  CloseAll(c);
  Logged logged;
  logged.events = LogEvents(err);
  for (const bj::object& e : logged.events) logged.levels.emplace_back(e.at("level").as_string());
  return logged;
}

TEST(LogLevelTest, ShowsTheChosenLevelAndUpAndAlwaysTheAuditTrail) {
  struct Case {
    std::string level;
    std::vector<std::string> allowed;  // the levels a non-audit line may have
    bool debugLine, infoLine;
  };
  const std::vector<Case> cases = {
      {"debug", {"DEBUG", "INFO", "WARN", "ERROR"}, true, true},
      {"info", {"INFO", "WARN", "ERROR"}, false, true},
      {"warn", {"WARN", "ERROR"}, false, false},
      {"error", {"ERROR"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("-log-level " + c.level);
    Logged logged = sessionAt(c.level);
    for (const bj::object& e : logged.events) {
      // Audit lines are left out because they may be less severe than the chosen level, for
      // example an INFO line at -log-level error.
      if (e.contains("logger") && e.at("logger").as_string() == "audit") continue;
      EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), std::string(e.at("level").as_string())), c.allowed.end())
          << bj::serialize(e);
    }
    // One marker line per threshold: "tool called" is expected at debug alone, "starting MCP
    // server" at debug and info, and neither at warn or error.
    EXPECT_EQ(logged.Has("tool called"), c.debugLine);
    EXPECT_EQ(logged.Has("starting MCP server"), c.infoLine);
    bool audited = false;
    for (const bj::object& e : logged.events) {
      // One matching event is enough, wherever it stands among the others.
      audited |= e.contains("logger") && e.at("logger").as_string() == "audit" &&
                 e.at("msg").as_string() == "command executed";
    }
    EXPECT_TRUE(audited) << "the audit trail lost its line at -log-level " << c.level;
  }
}

TEST(LogLevelTest, TheDebugLineNamesTheToolItsTimeAndItsFailure) {
  testutil::TempDir tmp;
  Child c = Spawn({"-sandbox", (tmp.path() / "box").string(), "-log-level=debug"});
  WriteAll(c.in, kInitializeRequest + "\n");
  WriteAll(c.in, ToolCall(2, "read_file", {{"path", "missing.txt"}}) + "\n");
  std::string pending;
  ReplyWithID(c, pending, 2);
  CloseFd(c.in);
  std::string err = ReadAll(c.err);
  Wait(c);
  CloseAll(c);
  std::vector<bj::object> called;
  for (bj::object& e : LogEvents(err)) {
    if (e.at("msg").as_string() == "tool called") called.push_back(e);
  }
  // Exactly one call was made, so a second line would be a duplicate; the assertion also guards
  // the called[0] below.
  ASSERT_EQ(called.size(), 1u) << err;
  EXPECT_EQ(called[0].at("level").as_string(), "DEBUG");
  EXPECT_EQ(called[0].at("tool").as_string(), "read_file");
  EXPECT_TRUE(called[0].at("duration").is_double());
  EXPECT_EQ(called[0].at("error").as_string(), "file not found");
}

TEST(LogLevelTest, AnUnknownLevelStopsTheStartWithStatusTwo) {
  RunResult run = RunBinary({"-log-level", "verbose"});
  EXPECT_EQ(run.status, 2);
  // Just the first line of the error stream is compared, so text after it does not matter here.
  EXPECT_EQ(run.err.substr(0, run.err.find('\n')),
            "invalid value \"verbose\" for flag -log-level: must be one of debug, info, warn, error");
}

}  // namespace
}  // namespace harborvault::e2e
