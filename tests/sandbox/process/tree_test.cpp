// Everything a command starts dies with it, also what left its process group and its parent
// links; orphans adopted by a subreaper are reaped; the child starts in the directory it was given
// as a descriptor. Each test runs in a process of its own (ctest), so becoming a subreaper here
// touches no other test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/process/run.hpp"
#include "sandbox/process/tree.hpp"
#include "testutil/testutil.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using harborvault::sandbox::process::ProcessCanceller;
using harborvault::sandbox::process::ProcessOptions;
using harborvault::sandbox::process::ProcessResult;
using harborvault::sandbox::process::RunProcess;
using harborvault::testutil::ProcessGone;
using harborvault::testutil::TempDir;
using harborvault::testutil::WaitFor;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kSafetyDeadline = 60s;

ProcessOptions sh(const std::string& script) {
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  o.deadline = Clock::now() + kSafetyDeadline;
  return o;
}

std::vector<pid_t> readPids(const fs::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

// No child left, not even one that ended and waits to be reaped.
bool noChildren() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

// A process that ran a shell line in the background, detached as a daemon would be: its own
// session, no descriptor of ours, and a parent that is already gone.
std::string daemonLine(const std::string& pidFile) {
  return "(setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! >> '" + pidFile + "')";
}

TEST(ProcessTree, DeadlineOrCancelKillsWhatLeftTheGroupAndTheTree) {
  ASSERT_TRUE(harborvault::sandbox::process::BecomeSubreaper().ok());
  TempDir tmp;
  const fs::path pids = tmp.path() / "pids";
  const fs::path ready = tmp.path() / "ready";
  enum class Stop { deadline, cancel };
  struct Case {
    std::string name;
    Stop stop;
    std::string background;
    std::size_t atLeast;  // processes recorded when it is stopped
  };
  const std::string one = daemonLine(pids.string());
  const std::string many = "i=0; while [ $i -lt 40 ]; do " + one + "; i=$((i+1)); done";
  // Still forking when the stop comes: the stop must not lose the race to it.
  const std::string forking = "(i=0; while [ $i -lt 400 ]; do " + one + "; i=$((i+1)); done) & true";
  const Case cases[] = {
      {"double fork, cancel", Stop::cancel, one, 1},
      {"double fork, deadline", Stop::deadline, one, 1},
      {"forty double forks, cancel", Stop::cancel, many, 40},
      {"a loop still forking, deadline", Stop::deadline, forking, 1},
      {"a loop still forking, cancel", Stop::cancel, forking, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pids);
    fs::remove(ready);
    ProcessOptions o = sh(c.background + "; touch '" + ready.string() + "'; sleep 300");
    auto canceller = std::make_shared<ProcessCanceller>();
    std::thread stopper;
    if (c.stop == Stop::deadline) {
      o.deadline = Clock::now() + 2s;
    } else {
      stopper = std::thread([&] {
        // The still-forking loop runs on behind the mark: wait for its first daemon too.
        WaitFor([&] { return fs::exists(ready) && !readPids(pids).empty(); }, 20s);
        canceller->Cancel();
      });
    }
    ProcessResult got = RunProcess(o, canceller);
    if (stopper.joinable()) stopper.join();
    EXPECT_TRUE(got.started);
    EXPECT_EQ(got.cancelled, c.stop == Stop::cancel);
    EXPECT_EQ(got.timedOut, c.stop == Stop::deadline);

    std::vector<pid_t> started = readPids(pids);
    EXPECT_GE(started.size(), c.atLeast);
    for (pid_t pid : started) {
      EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); }, 10s)) << "pid " << pid;
    }
    // Adopted orphans are reaped by the subreaper's own reaper.
    EXPECT_TRUE(WaitFor(noChildren, 10s));
  }
}

// True once every process holding the write end of readFd's pipe is gone: one that runs on, or
// one stopped and then forgotten, keeps it open.
bool writersGone(int readFd, std::chrono::milliseconds limit) {
  pollfd p{readFd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & POLLHUP) != 0;
}

// The hopper's current process (tests/sandbox/process/hopper.cpp) is always about to end and its
// child about to be born: a stop that ends on a look that merely found nothing new lets it go.
TEST(ProcessTree, AProcessThatForksAndExitsWithoutPauseNeverOutlivesAStop) {
  ASSERT_TRUE(harborvault::sandbox::process::BecomeSubreaper().ok());
  TempDir tmp;
  enum class Stop { deadline, cancel, allDescendants };
  struct Case {
    const char* name;
    Stop stop;
  };
  const Case cases[] = {
      {"deadline", Stop::deadline}, {"cancel", Stop::cancel}, {"all descendants", Stop::allDescendants}};
  constexpr int kStops = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A deadline that comes before the hopper got going stops nothing of interest: it is tried
    // again, later.
    auto deadlineAfter = 20ms;
    int stops = 0, survived = 0;
    for (int attempt = 0; stops < kStops && attempt < 3 * kStops; ++attempt) {
      const fs::path mark = tmp.path() / (std::to_string(static_cast<int>(c.stop)) + "-" + std::to_string(attempt));
      int watch[2];  // every hopper holds the write end, as its stdin
      ASSERT_EQ(::pipe2(watch, O_CLOEXEC), 0);
      ProcessOptions o;
      o.program = HV_HOPPER;
      o.args = {mark.string()};
      o.stdinFd = watch[1];
      o.deadline = Clock::now() + kSafetyDeadline;
      auto canceller = std::make_shared<ProcessCanceller>();
      std::thread stopper;
      if (c.stop == Stop::deadline) o.deadline = Clock::now() + deadlineAfter;
      if (c.stop == Stop::cancel) {
        stopper = std::thread([&] {
          WaitFor([&] { return fs::exists(mark); }, 20s);
          canceller->Cancel();
        });
      }
      if (c.stop == Stop::allDescendants) o.args.push_back("detach");
      ProcessResult got = RunProcess(o, canceller);
      if (stopper.joinable()) stopper.join();
      if (c.stop == Stop::allDescendants) {
        EXPECT_EQ(got.exitCode, 0) << got.runError.value_or("");
        WaitFor([&] { return fs::exists(mark); }, 20s);
        harborvault::sandbox::process::KillAllDescendants();
      } else {
        EXPECT_TRUE(got.timedOut || got.cancelled);
      }
      if (fs::exists(mark)) {
        ++stops;
      } else {
        deadlineAfter += deadlineAfter / 2;
      }
      if (!writersGone(watch[0], 1s)) ++survived;
      ::close(watch[0]);
    }
    EXPECT_EQ(stops, kStops);
    EXPECT_EQ(survived, 0) << "of " << stops << " stops";
  }
}

TEST(ProcessTree, ADaemonLeftByAFinishedRunLivesUntilAllDescendantsAreKilled) {
  ASSERT_TRUE(harborvault::sandbox::process::BecomeSubreaper().ok());
  TempDir tmp;
  const fs::path pids = tmp.path() / "pids";
  ProcessResult left = RunProcess(sh(daemonLine(pids.string())));
  ASSERT_EQ(left.exitCode, 0) << left.runError.value_or("");
  std::vector<pid_t> daemon = readPids(pids);
  ASSERT_EQ(daemon.size(), 1u);

  // Another run stopped does not take the first run's daemon with it.
  ProcessOptions other = sh("sleep 300");
  other.deadline = Clock::now() + 300ms;
  EXPECT_TRUE(RunProcess(other).timedOut);
  EXPECT_EQ(::kill(daemon[0], 0), 0);
  EXPECT_FALSE(ProcessGone(daemon[0]));

  harborvault::sandbox::process::KillAllDescendants();
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(daemon[0]); }, 5s));
  EXPECT_TRUE(WaitFor(noChildren, 5s));
}

// The reaper takes orphans only: every run still reads its own child's exit status, while orphans
// end all around it.
TEST(ProcessTree, ReapingOrphansNeverTakesARunsExitStatus) {
  ASSERT_TRUE(harborvault::sandbox::process::BecomeSubreaper().ok());
  constexpr int kThreads = 6, kRuns = 15;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns && failures[t].empty(); ++i) {
        const int code = 1 + (t * kRuns + i) % 200;
        // The orphan outlives its parent by a few milliseconds and is adopted meanwhile.
        ProcessResult got =
            RunProcess(sh("(sleep 0.0$(($$ % 5)) </dev/null >/dev/null 2>&1 &); exit " + std::to_string(code)));
        if (got.exitCode != code) {
          failures[t] = "exit " + std::to_string(code) + " read as " + std::to_string(got.exitCode) + " (" +
                        got.runError.value_or("") + ")";
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_TRUE(WaitFor(noChildren, 10s));
}

TEST(ProcessTree, TheChildStartsInTheOpenedDirectoryWhateverItsNameNowNames) {
  TempDir tmp;
  const fs::path a = tmp.path() / "a";
  const fs::path b = tmp.path() / "b";
  fs::create_directories(a);
  int fd = ::open(a.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  fs::rename(a, b);
  fs::create_directory_symlink("/", a);  // the old name now leads somewhere else entirely
  ProcessOptions o;
  o.program = "/bin/pwd";
  o.args = {"-P"};
  o.workDir = a.string();
  o.workDirFd = fd;
  o.deadline = Clock::now() + kSafetyDeadline;
  ProcessResult got = RunProcess(o);
  ::close(fd);
  EXPECT_EQ(got.runError.value_or(""), "");
  EXPECT_EQ(got.stdoutText, fs::canonical(b).string() + "\n");
}

}  // namespace
