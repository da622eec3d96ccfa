/*
 * Runs the built binary from the command line and checks how it starts and ends: exit status, the
 * text on each output stream, the log events and what happens to the sandbox directory. Runs that
 * end by themselves go through RunBinary, which hands back status, out and err together. The
 * signal test instead spawns the process and has to wait for the transport's log line, send the
 * signal, read on to the last event, and then collect the status and close the pipes. Log checks
 * parse the collected standard error with LogEvents and look at events by position.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/e2e_util.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::e2e {
namespace {

namespace fs = std::filesystem;

TEST(Startup, VersionPrintsFiveLinesAndNothingElse) {
  testutil::TempDir tmp;
  // This path is passed as the sandbox but must not exist afterwards, which shows that printing
  // the version creates no sandbox.
  fs::path box = tmp.path() / "never";
  RunResult r = RunBinary({"-sandbox", box.string(), "-version", "-transport=http"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // regex_match has to cover the whole output, so an extra line before or after the five fails
  // too.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("harborvault version v1\\.8\\.0\n"
                                                 "Git Commit:   [0-9a-f]{7}\n"
                                                 "Build Time:   \\d{4}-\\d\\d-\\d\\d_\\d\\d:\\d\\d:\\d\\d\n"
                                                 "Compiler:     .+\n"
                                                 "OS/Arch:      linux/(amd64|arm64|386|arm)\n")))
      << r.out;
  EXPECT_FALSE(fs::exists(box));
  // "-version false": the flag is true and "false" ends the options.
  EXPECT_EQ(RunBinary({"-version", "false"}).status, 0);
  // With the flag set to false, -h is left to act, and the empty standard output shows that no
  // version text was printed.
  RunResult off = RunBinary({"-version=false", "-h"});
  EXPECT_EQ(off.out, "");
}

TEST(Startup, HelpAndBadFlags) {
  RunResult help = RunBinary({"-help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(help.err.rfind("Usage of ", 0), 0u);
  EXPECT_NE(help.err.find("  -http-port int\n    \tHTTP监听端口 / HTTP listen port (default 8080)\n"),
            std::string::npos);

  // The arguments of one run and the line its standard error must begin with; the usage text has
  // to appear in the same output.
  struct Case {
    std::vector<std::string> args;
    const char* first;
  };
  for (const Case& c : {Case{{"-nope"}, "flag provided but not defined: -nope\n"},
                        Case{{"-http-port"}, "flag needs an argument: -http-port\n"},
                        Case{{"-http-port=abc"}, "invalid value \"abc\" for flag -http-port: parse error\n"},
                        Case{{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error\n"},
                        Case{{"---x"}, "bad flag syntax: ---x\n"}}) {
    RunResult r = RunBinary(c.args);
    // Bad flags give status 2, which keeps them apart from the status 1 of a failed start in the
    // last test.
    EXPECT_EQ(r.status, 2) << c.first;
    EXPECT_EQ(r.err.rfind(c.first, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Usage of "), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Startup, StopSignalEndsWithTwoEventsAndStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    testutil::TempDir tmp;
    fs::path box = tmp.path() / "box";
    // Standard input stays open, so only the signal can end the serving.
    Child c = Spawn({"-sandbox", box.string()});
    // Both reads add to this one string, so LogEvents later sees the log from the first event to
    // the last.
    std::string err;
    // Once the transport runs, nothing but the stop is left to log.
    ReadUntil(c.err, "\"using stdio transport\"", err);
    ASSERT_NE(err.find("using stdio transport"), std::string::npos) << err;
    ::kill(c.pid, sig);
    ReadUntil(c.err, "\"MCP server stopped\"", err);
    EXPECT_EQ(Wait(c), 0);
    CloseFd(c.in);
    CloseFd(c.out);
    CloseFd(c.err);
    EXPECT_TRUE(fs::is_directory(box));
    auto events = LogEvents(err);
    // Guards the index below: with a single event, size() - 2 would wrap around to a huge unsigned
    // value.
    ASSERT_GE(events.size(), 2u);
    const auto& received = events[events.size() - 2];
    EXPECT_EQ(received.at("msg").as_string(), "received signal, shutting down");
    // The event gives the signal in words: SIGTERM as "terminated", SIGINT as "interrupt".
    EXPECT_EQ(received.at("signal").as_string(), sig == SIGTERM ? "terminated" : "interrupt");
    EXPECT_EQ(events.back().at("msg").as_string(), "MCP server stopped");
    EXPECT_EQ(events.front().at("msg").as_string(), "starting MCP server");
    EXPECT_EQ(events.front().at("sandbox_dir").as_string(), box.string());
    // Which way paths are resolved beneath the root is said once at start.
    int resolverLines = 0;
    for (const auto& e : events) {
      if (e.at("msg").as_string() != "path resolver") continue;
      ++resolverLines;
      const auto& name = e.at("resolver").as_string();
      EXPECT_TRUE(name == "openat2" || name == "walk") << name;
    }
    EXPECT_EQ(resolverLines, 1);
  }
}

TEST(Startup, SandboxThatCannotBeCreatedIsFatal) {
  testutil::TempDir tmp;
  // A regular file stands where the sandbox's parent directory would be, so creating the directory
  // fails whatever the user's permissions, even for root.
  std::ofstream((tmp.path() / "file").string()) << "x";
  RunResult r = RunBinary({"-sandbox", (tmp.path() / "file" / "box").string()});
  EXPECT_EQ(r.status, 1);
  auto events = LogEvents(r.err);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().at("level").as_string(), "FATAL");
  EXPECT_EQ(events.back().at("msg").as_string(), "failed to create sandbox service");
  // Only the fixed start of the message is matched; the reason that follows it is left open.
  EXPECT_NE(std::string(events.back().at("error").as_string()).find("failed to create sandbox directory: "),
            std::string::npos);
}

}  // namespace
}  // namespace harborvault::e2e
