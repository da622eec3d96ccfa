// RunProcess against real child processes. /bin/sh appears here only as a convenient child.
#include "sandbox/process/run.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testutil/testutil.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using harborvault::sandbox::process::ProcessCanceller;
using harborvault::sandbox::process::ProcessOptions;
using harborvault::sandbox::process::ProcessResult;
using harborvault::sandbox::process::RunProcess;
using Clock = std::chrono::steady_clock;
using harborvault::testutil::ProcessGone;
using harborvault::testutil::WaitFor;

namespace {

// A failing row must fail, not hang the suite.
constexpr auto kSafetyDeadline = 60s;

// Gives each test a fresh directory that goes when the test ends, and builders that fill in a
// ProcessOptions with a program, its arguments and the safety deadline.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "hv-process-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // The work dir case compares this path with what pwd -P prints, which has no symbolic links in
    // it; a temporary directory reached through a link would never match.
    dir = fs::canonical(tmpl);
  }
  void TearDown() override {
    // With an error code, remove_all reports a failed cleanup here instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path writeFile(const std::string& name, const std::string& content, fs::perms perms) {
    fs::path p = dir / name;
    // The unnamed stream closes at the end of this statement. The content is then on file before
    // anyone runs it, and no open write handle makes exec fail with "text file busy".
    std::ofstream(p) << content;
    fs::permissions(p, perms);
    return p;
  }

  static ProcessOptions program(std::string path, std::vector<std::string> args = {}) {
    ProcessOptions s;
    s.program = std::move(path);
    s.args = std::move(args);
    // The clock starts when the options are built, not when they run: rows of a table built up
    // front share one 60-second allowance.
    s.deadline = Clock::now() + kSafetyDeadline;
    return s;
  }

  static ProcessOptions sh(const std::string& script) { return program("/bin/sh", {"-c", script}); }

  fs::path dir;
};

TEST_F(ProcessTest, ReportsHowTheChildEndedOrWhyItDidNotStart) {
  // Without an execute bit exec is refused even to root, so the "not executable" row does not
  // depend on who runs the test.
  fs::path notExecutable = writeFile("data.txt", "x\n", fs::perms::owner_read | fs::perms::owner_write);
  // Executable but neither ELF nor "#!": a runner that falls back to a shell would run it.
  fs::path noShebang = writeFile("script", "echo ran\n", fs::perms::owner_all);
  // An exitCode of -1 stands both for a child killed by a signal and for one that never started;
  // started tells the two apart.
  struct Case {
    std::string name;
    ProcessOptions options;
    bool started;
    int exitCode;
    std::string runError;  // empty: none
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"exit 0 with both streams", sh("printf out; printf err >&2"), true, 0, "", "out", "err"},
      {"exit 3", sh("printf partial; exit 3"), true, 3, "exit status 3", "partial", ""},
      {"killed by its own signal", sh("kill -TERM $$"), true, -1, "signal: terminated", "", ""},
      {"args unjoined", program("/bin/echo", {"a|b", "c d"}), true, 0, "", "a|b c d\n", ""},
      {"args reach the child without any expansion",
       program("/bin/sh", {"-c", "printf '%s|' \"$@\"", "sh", "a b", "", "$HOME", "*", ";ls"}), true, 0, "",
       "a b||$HOME|*|;ls|", ""},
      {"PATH lookup, argv[0] as requested", program("cat", {"/proc/self/cmdline"}), true, 0, "",
       std::string("cat\0/proc/self/cmdline\0", 23), ""},
      // The test process ignores SIGPIPE below, as a server may: the child must not inherit that.
      {"SIGPIPE default in the child", sh("yes | head -c 3"), true, 0, "", "y\ny", ""},
      {"not on PATH", program("harborvault-no-such-program"), false, -1,
       "exec: \"harborvault-no-such-program\": executable file not found in $PATH", "", ""},
      {"with a slash, never looked up", program("/nonexistent/harborvault"), false, -1,
       "fork/exec /nonexistent/harborvault: no such file or directory", "", ""},
      {"not executable", program(notExecutable.string()), false, -1,
       ("fork/exec " + notExecutable.string() + ": permission denied"), "", ""},
      {"no shell fallback", program(noShebang.string()), false, -1,
       ("fork/exec " + noShebang.string() + ": exec format error"), "", ""},
      {"empty program", program(""), false, -1, "exec: no command", "", ""},
      {"NUL inside an argument", program("/bin/echo", {std::string("a\0b", 3)}), false, -1,
       "fork/exec /bin/echo: invalid argument", "", ""},
  };
  // An ignored signal stays ignored across exec. If the child kept this setting, yes would get a
  // write error instead of dying quietly once head has its 3 bytes, and its complaint would break
  // the row's empty stderr.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult got = RunProcess(c.options);
    EXPECT_EQ(got.started, c.started);
    EXPECT_EQ(got.exitCode, c.exitCode);
    EXPECT_EQ(got.runError.value_or(""), c.runError);
    EXPECT_EQ(got.stdoutText, c.out);
    EXPECT_EQ(got.stderrText, c.err);
    EXPECT_FALSE(got.timedOut || got.cancelled || got.stdoutTruncated || got.stderrTruncated);
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(ProcessTest, HonoursWorkDirAndEnvironment) {
  // Set in this process for the "inherited environment" row. The rows with an explicit environment
  // compare env's whole output, so this variable leaking into them would show as an extra line.
  ASSERT_EQ(::setenv("HV_PROCESS_TEST_VAR", "inherited value", 1), 0);
  struct Case {
    std::string name;
    ProcessOptions options;
    std::string workDir;
    // No value means the child inherits this process's environment; an empty vector means it gets
    // no variables at all.
    std::optional<std::vector<std::string>> environment;
    std::string out;
    std::string runError;  // empty: started
  };
  const Case cases[] = {
      {"work dir", program("/bin/pwd", {"-P"}), dir.string(), std::nullopt, dir.string() + "\n"},
      {"missing work dir", program("/bin/pwd"), (dir / "missing").string(), std::nullopt, "",
       ("chdir " + (dir / "missing").string() + ": no such file or directory")},
      {"explicit environment alone", program("/usr/bin/env"), "", std::vector<std::string>{"A=1", "B=two words=x"},
       "A=1\nB=two words=x\n"},
      {"last entry of a name wins", program("/usr/bin/env"), "", std::vector<std::string>{"A=1", "B=2", "A=3"},
       "B=2\nA=3\n"},
      // Lookup uses the server's PATH even though the child gets none.
      {"empty environment", program("env"), "", std::vector<std::string>{}, ""},
      {"inherited environment", sh("printf %s \"$HV_PROCESS_TEST_VAR\""), "", std::nullopt, "inherited value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions s = c.options;
    s.workDir = c.workDir;
    s.environment = c.environment;
    ProcessResult got = RunProcess(s);
    EXPECT_EQ(got.started, c.runError.empty());
    EXPECT_EQ(got.runError.value_or(""), c.runError);
    EXPECT_EQ(got.stdoutText, c.out);
    EXPECT_EQ(got.stderrText, "");
  }
  ::unsetenv("HV_PROCESS_TEST_VAR");
}

TEST_F(ProcessTest, DrainsBothStreamsAndKeepsAtMostTheCap) {
  // stderr is written in full before stdout: a reader that waits on stdout first deadlocks.
  const std::string script = "gen() { head -c \"$1\" /dev/zero | tr '\\0' \"$2\"; }; gen \"$1\" e >&2; gen \"$2\" o";
  struct Case {
    std::string name;
    // The first two are what the script writes to each stream, and cap applies to each stream
    // separately. With 1000 and 5000 bytes under a cap of 1000, stderr is kept whole and not
    // marked, while stdout keeps 1000 and is marked truncated.
    std::size_t errBytes, outBytes, cap;
    std::size_t keptErr, keptOut;
    bool errTruncated, outTruncated;
  };
  constexpr std::size_t k10MiB = 10 * 1024 * 1024;
  const Case cases[] = {
      {"10 MiB each, default cap", k10MiB, k10MiB, harborvault::sandbox::process::kDefaultMaxOutputBytes, k10MiB,
       k10MiB, false, false},
      {"exactly the cap is not truncated", 1000, 5000, 1000, 1000, 1000, false, true},
      {"one byte over", 1001, 0, 1000, 1000, 0, true, false},
      {"large output, small cap", k10MiB, 3, 4096, 4096, 3, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The argument after the script becomes $0, so the stderr size arrives as $1 and the stdout
    // size as $2.
    ProcessOptions s = program("/bin/sh", {"-c", script, "sh", std::to_string(c.errBytes), std::to_string(c.outBytes)});
    s.maxOutputBytes = c.cap;
    ProcessResult got = RunProcess(s);
    // A reader that stopped at the cap or waited on the wrong stream would leave the script
    // blocked on a full pipe; the safety deadline turns that hang into a failure here.
    EXPECT_FALSE(got.timedOut);
    EXPECT_EQ(got.exitCode, 0) << got.runError.value_or("");
    // Each stream has its own letter, so bytes that landed in the wrong one show up as well as a
    // wrong length.
    EXPECT_EQ(got.stderrText, std::string(c.keptErr, 'e'));
    EXPECT_EQ(got.stdoutText, std::string(c.keptOut, 'o'));
    EXPECT_EQ(got.stderrTruncated, c.errTruncated);
    EXPECT_EQ(got.stdoutTruncated, c.outTruncated);
  }
}

TEST_F(ProcessTest, DeadlineOrCancelKillsTheWholeTree) {
  enum class Stop { deadline, cancel };
  struct Case {
    std::string name;
    Stop stop;
    std::string background;
    std::string foreground;
    int exitCode;
    std::string runError;
  };
  const Case cases[] = {
      {"deadline", Stop::deadline, "sleep 30 &", "sleep 30", -1, "signal: killed"},
      {"cancel from another thread", Stop::cancel, "sleep 30 &", "sleep 30", -1, "signal: killed"},
      // The child is done, but its grandchild still holds the output open.
      {"child exited first", Stop::deadline, "sleep 30 &", "exit 0", 0, "context deadline exceeded"},
      // Out of the group, still below the child.
      {"grandchild left the group with setsid", Stop::deadline, "setsid sleep 30 &", "sleep 30", -1, "signal: killed"},
      {"grandchild left the group with setsid, cancelled", Stop::cancel, "setsid sleep 30 &", "sleep 30", -1,
       "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path ready = dir / "ready";
    // A mark left by the previous case would let the cancelling thread fire before this script has
    // printed anything.
    fs::remove(ready);
    // The background part ends in "&", which already separates commands, so no semicolon follows
    // it. The pid is printed before the mark is made: once the mark exists, the pid is in the
    // output.
    ProcessOptions s = sh(c.background + " echo $!; touch '" + ready.string() + "'; " + c.foreground);
    auto canceller = std::make_shared<ProcessCanceller>();
    std::thread canceling;
    if (c.stop == Stop::deadline) {
      s.deadline = Clock::now() + 1500ms;
    } else {
      // With no deadline in play, only the cancel can stop this run, and timedOut has to stay
      // false.
      s.deadline = Clock::time_point::max();
      canceling = std::thread([&] {
        WaitFor([&] { return fs::exists(ready); }, 20s);
        canceller->Cancel();
      });
    }

    Clock::time_point start = Clock::now();
    ProcessResult got = RunProcess(s, canceller);
    auto took = Clock::now() - start;
    // Joined before the checks: the thread uses this iteration's locals, and an ASSERT that
    // returned with it still joinable would terminate the program.
    if (canceling.joinable()) canceling.join();

    // Well below the 30 seconds the sleeps last, so a run that merely waited for them to end
    // fails.
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(got.started);
    // In the "child exited first" case the child's own 0 is kept although the run timed out; only
    // runError and timedOut tell of the deadline.
    EXPECT_EQ(got.exitCode, c.exitCode);
    EXPECT_EQ(got.runError.value_or("<none>"), c.runError);
    EXPECT_EQ(got.timedOut, c.stop == Stop::deadline);
    EXPECT_EQ(got.cancelled, c.stop == Stop::cancel);
    // atoi stops at the newline after the pid and gives 0 for empty output, which the next check
    // rejects.
    pid_t grandchild = std::atoi(got.stdoutText.c_str());
    ASSERT_GT(grandchild, 0) << "stdout: " << got.stdoutText;
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(grandchild); }, 5s)) << "grandchild " << grandchild;
    // The child was reaped: this process has no children left, not even zombies.
    int status = 0;
    // WNOHANG makes a child that is still running return 0, which fails the check instead of
    // blocking it; a zombie would return its pid.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST_F(ProcessTest, NotStartedWhenAlreadyCancelledOrPastTheDeadline) {
  struct Case {
    std::string name;
    bool cancel;
    Clock::time_point deadline;
    const char* runError;
  };
  const Case cases[] = {
      {"deadline passed", false, Clock::now() - 1ms, "context deadline exceeded"},
      {"cancelled", true, Clock::now() + kSafetyDeadline, "context canceled"},
  };
  // touch would create this file, so its absence shows that the program never ran. Both rows can
  // share it because neither may create it.
  fs::path marker = dir / "ran";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions s = program("/usr/bin/touch", {marker.string()});
    s.deadline = c.deadline;
    auto canceller = std::make_shared<ProcessCanceller>();
    if (c.cancel) canceller->Cancel();
    ProcessResult got = RunProcess(s, canceller);
    EXPECT_FALSE(got.started);
    EXPECT_EQ(got.exitCode, -1);
    EXPECT_EQ(got.runError.value_or("<none>"), c.runError);
    EXPECT_EQ(got.cancelled, c.cancel);
    // timedOut stays false even for the row whose deadline had passed: there runError alone gives
    // the reason, whereas a cancel before the start does set cancelled.
    EXPECT_FALSE(got.timedOut);
    EXPECT_FALSE(fs::exists(marker));
  }
}

// Runs on many threads at once must neither mix their output nor leak one run's pipes into
// another run's child (which would also keep that run waiting for end of file).
TEST_F(ProcessTest, ConcurrentRunsStayApart) {
  constexpr int kThreads = 8, kRuns = 10;
  // One slot per thread, sized before any starts, so threads write without a lock and the main
  // thread reads only after joining them.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns && failures[t].empty(); ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        ProcessOptions env = program("/usr/bin/env");
        // The id, such as "3-7" for thread 3 and run 7, is the child's whole environment, so
        // output from any other run cannot match.
        env.environment = std::vector<std::string>{"ID=" + id};
        ProcessResult got = RunProcess(env);
        if (got.stdoutText != "ID=" + id + "\n") failures[t] = "env printed: " + got.stdoutText;
        // ls holds its directory open as descriptor 3.
        got = RunProcess(program("/bin/ls", {"/proc/self/fd"}));
        // Another run's pipe end inherited by this child would appear as a further number in the
        // list.
        if (got.stdoutText != "0\n1\n2\n3\n") failures[t] = "child descriptors:\n" + got.stdoutText;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
