// The spawner against real children: a child outlives the thread that asked for it (the parent-
// death signal follows the creating thread, so a worker thread leaving must not take the
// command with it), and a child starts with nothing of the server but descriptors 0-2.
#include "sandbox/process/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "sandbox/process/run.hpp"
#include "sandbox/process/tree.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::sandbox::process {
namespace {

using namespace std::chrono_literals;
using testutil::ProcessGone;
using testutil::WaitFor;

TEST(Spawner, AChildOutlivesTheThreadThatAskedForIt) {
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  int fd = ::fcntl(devNull, F_DUPFD_CLOEXEC, 3);  // above 2, as the spawner requires
  ::close(devNull);
  ASSERT_GT(fd, 2);
  const char* argv[] = {"sleep", "30", nullptr};
  spawn::Outcome got;
  // A thread that ends as soon as the child is started, as an idle worker would.
  std::thread asker([&] {
    spawn::Request r{.path = "/bin/sleep",
                     .argv = const_cast<char* const*>(argv),
                     .envp = environ,
                     .stdinFd = fd,
                     .stdoutFd = fd,
                     .stderrFd = fd};
    got = spawn::Start(r);
  });
  asker.join();
  ::close(fd);
  ASSERT_EQ(got.err, 0);
  ASSERT_GT(got.pid, 0);
  // Had the asking thread created it, the parent-death signal would have killed it on the
  // thread's exit, within moments.
  EXPECT_FALSE(WaitFor([&] { return ProcessGone(got.pid); }, 1500ms));
  ::kill(got.pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(proctree::ReapOwned(got.pid, &status), got.pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  proctree::ReleaseTag(got.tag);
}

TEST(Spawner, TheChildGetsOnlyItsThreeStreamsInItsOwnGroup) {
  // A descriptor the server leaked without close-on-exec must not reach the command.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GT(leaked, 2);
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "ls /proc/$$/fd; cut -d' ' -f5 /proc/$$/stat; echo $$"};
  ProcessResult got = RunProcess(o);
  ::close(leaked);
  ASSERT_EQ(got.exitCode, 0) << got.runError.value_or("") << got.stderrText;
  // ls lists 0, 1, 2 and the directory it reads; then the group id and the shell's pid, equal.
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = got.stdoutText.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(got.stdoutText.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 5u) << got.stdoutText;
  EXPECT_EQ(lines[0] + " " + lines[1] + " " + lines[2], "0 1 2") << got.stdoutText;
  EXPECT_EQ(lines[3], lines[4]);  // its own process group
}

}  // namespace
}  // namespace harborvault::sandbox::process
