#include "util/logger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <mutex>
#include <regex>
#include <thread>

#include "testutil/testutil.hpp"

namespace harborvault {
namespace {

std::vector<std::string> keysOf(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

TEST(Logger, LineFormatAndMemberOrder) {
  testutil::CapturedLog log;
  Error cause("disk gone");
  std::vector<std::string> args = {"-la", "x y"};
  Time when{std::chrono::sys_days(std::chrono::year(2026) / 1 / 6) + std::chrono::hours(9), 8 * 3600, true};
  boost::json::value any = {{"k", 1.5}};
  log.logger.Named("audit").Info("command executed", {{"id", "abc"},
                                                      {"exit_code", -3},
                                                      {"success", false},
                                                      {"args", args},
                                                      {"error", cause},
                                                      {"start_time", when},
                                                      {"extra", any},
                                                      {"big", std::uint64_t{18446744073709551615ULL}}});
  log.logger.Debug("dropped");  // below the minimum level
  log.logger.Error("failed");

  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].back(), '\n');
  boost::json::object info = boost::json::parse(lines[0]).as_object();
  EXPECT_EQ(keysOf(info), (std::vector<std::string>{"level", "timestamp", "logger", "caller", "msg", "id", "exit_code",
                                                    "success", "args", "error", "start_time", "extra", "big"}));
  EXPECT_EQ(info.at("level").as_string(), "INFO");
  EXPECT_EQ(info.at("logger").as_string(), "audit");
  EXPECT_TRUE(std::regex_match(std::string(info.at("timestamp").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4}))")));
  EXPECT_TRUE(std::regex_match(std::string(info.at("caller").as_string()), std::regex(R"(util/logger_test\.cpp:\d+)")));
  EXPECT_EQ(info.at("exit_code").as_int64(), -3);
  EXPECT_EQ(info.at("args").as_array().size(), 2u);
  EXPECT_EQ(info.at("error").as_string(), "disk gone");
  EXPECT_EQ(info.at("start_time").as_string(), "2026-01-06T17:00:00.000+0800");
  EXPECT_EQ(lines[0].find("\"stacktrace\""), std::string::npos);

  boost::json::object err = boost::json::parse(lines[1]).as_object();
  EXPECT_EQ(err.at("level").as_string(), "ERROR");
  EXPECT_EQ(err.find("logger"), err.end());  // only named children carry it
  EXPECT_EQ(keysOf(err).back(), "stacktrace");
  EXPECT_FALSE(err.at("stacktrace").as_string().empty());
}

TEST(Logger, SamplesPerMessagePerSecond) {
  std::vector<std::string> lines;
  std::mutex mu;
  LoggerOptions opts;
  opts.sink = [&](std::string_view l) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(l);
  };
  Logger logger = NewLogger(opts);
  // All within one second on any sane machine: first 100 written, then every 100th.
  for (int i = 0; i < 350; ++i) logger.Info("hot");
  for (int i = 0; i < 5; ++i) logger.Warn("hot");  // another level, its own budget
  std::size_t hot = 0;
  for (const auto& l : lines) hot += l.find("\"INFO\"") != std::string::npos;
  EXPECT_EQ(hot, 102u);
  EXPECT_EQ(lines.size(), 107u);
}

TEST(Logger, AnUnfilteredHandleAndItsChildrenWriteEveryEvent) {
  std::vector<std::string> lines;
  LoggerOptions opts;
  opts.sink = [&](std::string_view l) { lines.emplace_back(l); };
  Logger logger = NewLogger(opts);
  Logger audit = logger.Named("audit").Unfiltered();
  for (int i = 0; i < 1200; ++i) audit.Info("command executed", {{"i", i}});
  EXPECT_EQ(lines.size(), 1200u);
  lines.clear();
  for (int i = 0; i < 300; ++i) audit.Named("child").Info("again");
  for (int i = 0; i < 300; ++i) logger.Info("again");  // the parent keeps its sampling
  EXPECT_EQ(lines.size(), 300u + 102u);
}

TEST(Logger, TheLevelDropsLessSevereLinesButNeverTheAuditTrail) {
  struct Case {
    LogLevel min;
    std::vector<std::string> written;  // of DEBUG, INFO, WARN, ERROR logged in that order
  };
  const std::vector<Case> cases = {
      {LogLevel::Debug, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {LogLevel::Info, {"INFO", "WARN", "ERROR"}},
      {LogLevel::Warn, {"WARN", "ERROR"}},
      {LogLevel::Error, {"ERROR"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> levels;
    std::size_t audited = 0;
    LoggerOptions opts;
    opts.minLevel = c.min;
    opts.sink = [&](std::string_view l) {
      boost::json::object line = boost::json::parse(l).as_object();
      if (line.contains("logger")) {
        ++audited;
      } else {
        levels.emplace_back(line.at("level").as_string());
      }
    };
    Logger logger = NewLogger(opts);
    logger.Debug("d");
    logger.Info("i");
    logger.Warn("w");
    logger.Error("e");
    logger.Named("audit").Unfiltered().Debug("permission level changed");
    logger.Named("audit").Unfiltered().Info("command executed");
    EXPECT_EQ(levels, c.written) << static_cast<int>(c.min);
    EXPECT_EQ(audited, 2u) << static_cast<int>(c.min);
  }
}

TEST(Logger, FatalWritesThenRunsTheExitHook) {
  std::vector<std::string> lines;
  bool exited = false;
  LoggerOptions opts;
  opts.sink = [&](std::string_view l) { lines.emplace_back(l); };
  opts.onFatal = [&] { exited = true; };
  NewLogger(opts).Fatal("server error", {{"error", Error("boom")}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"FATAL\""), std::string::npos);
  EXPECT_TRUE(exited);
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  testutil::CapturedLog log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) log.logger.Info("line", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  auto lines = log.Lines();
  EXPECT_EQ(lines.size(), 200u);
  for (const auto& l : lines) EXPECT_NO_THROW(boost::json::parse(l));
}

}  // namespace
}  // namespace harborvault

namespace harborvault {
namespace {

struct Tapped {
  LogLevel level;
  std::string logger;
  boost::json::object event;
};

TEST(LoggerTap, SubscribersGetEachWrittenEventUntilTheirHandleGoes) {
  testutil::CapturedLog log;
  std::mutex mu;
  std::vector<Tapped> got;
  log.logger.Info("before any subscriber");
  {
    LogTap tap = log.logger.Subscribe([&](LogLevel level, std::string_view name, std::string_view event) {
      std::lock_guard lock(mu);
      got.push_back({level, std::string(name), boost::json::parse(event).as_object()});
    });
    ASSERT_TRUE(tap);
    log.logger.Named("audit").Warn("watched", {{"path", "/a"}, {"cmd", "curl https://u:pw@h/x?token=abc"}});
    log.logger.Debug("below the level");  // never written, so never tapped
    std::thread other([&] { log.logger.Error("from another thread"); });
    other.join();
  }
  log.logger.Info("after the handle went");

  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].level, LogLevel::Warn);
  EXPECT_EQ(got[0].logger, "audit");
  EXPECT_EQ(got[0].event.at("msg").as_string(), "watched");
  EXPECT_EQ(got[0].event.at("path").as_string(), "/a");
  // The event is the written line: credentials hidden as in the log.
  const std::string cmd(got[0].event.at("cmd").as_string());
  EXPECT_EQ(cmd.find("pw"), std::string::npos) << cmd;
  EXPECT_EQ(cmd.find("abc"), std::string::npos) << cmd;
  EXPECT_EQ(boost::json::serialize(got[0].event) + "\n",
            boost::json::serialize(boost::json::parse(log.Lines()[1])) + "\n");
  EXPECT_EQ(got[1].level, LogLevel::Error);
  EXPECT_EQ(got[1].logger, "");
  EXPECT_TRUE(got[1].event.contains("stacktrace"));
}

TEST(LoggerTap, ASubscriberThatLogsDoesNotFeedItself) {
  testutil::CapturedLog log;
  int calls = 0;
  LogTap tap = log.logger.Subscribe([&](LogLevel, std::string_view, std::string_view event) {
    ++calls;
    // Logged from inside the delivery: written, but handed to no subscriber.
    log.logger.Error("delivery failed", {{"event", std::string(event)}});
  });
  log.logger.Info("one");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(log.Count("delivery failed"), 1u);
  // The nested line did not disturb the event already handed out, and the next event is tapped.
  log.logger.Info("two");
  EXPECT_EQ(calls, 2);
  std::vector<boost::json::object> failed = log.Events("delivery failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(boost::json::parse(failed[0].at("event").as_string()).at("msg").as_string(), "one");
  EXPECT_EQ(boost::json::parse(failed[1].at("event").as_string()).at("msg").as_string(), "two");
}

TEST(LoggerTap, SubscribingAndLeavingWhileOthersLogIsSafe) {
  testutil::CapturedLog log;
  std::atomic<bool> stop{false};
  std::atomic<long> seen{0};
  std::vector<std::thread> loggers;
  for (int i = 0; i < 3; ++i) {
    loggers.emplace_back([&] {
      while (!stop.load()) log.logger.Info("busy");
    });
  }
  for (int i = 0; i < 200; ++i) {
    auto counter = std::make_shared<std::atomic<long>>(0);
    LogTap tap = log.logger.Subscribe([counter, &seen](LogLevel, std::string_view, std::string_view) {
      ++*counter;
      ++seen;
    });
  }
  stop = true;
  for (std::thread& t : loggers) t.join();
  const long after = seen.load();
  log.logger.Info("nobody listens");
  EXPECT_EQ(seen.load(), after);
}

}  // namespace
}  // namespace harborvault
