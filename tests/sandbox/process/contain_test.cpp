// The server's own confinement, in a forked copy of this process so that the test runner stays
// free: once confined it writes in the sandbox and the commands' temporary directory, and
// nowhere else, whatever path it is handed.
#include "sandbox/process/contain.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "sandbox/process/run.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::sandbox::process {
namespace {

namespace fs = std::filesystem;

// 0 when the write was allowed, else its errno.
int create(const fs::path& p) {
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

TEST(ConfineServer, WritesOnlyWhereItsCommandsMay) {
  testutil::TempDir tmp;
  const fs::path box = tmp.path() / "box";
  fs::create_directories(box);
  fs::create_directories(tmp.path() / "outside");
  auto made = Containment::Make({}, box.string(), tmp.path().string());
  ASSERT_TRUE(made.ok()) << made.error().message();
  if (made.value()->Name() == "off") GTEST_SKIP() << "no Landlock in this kernel";

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit codes name the step that went wrong (the runner has one thread, so the copy may allocate).
    if (!made.value()->ConfineServer().ok()) ::_exit(10);
    if (create(box / "inside.txt") != 0) ::_exit(11);
    if (create(fs::path(made.value()->TempParent()) / "t.txt") != 0) ::_exit(12);
    if (create(tmp.path() / "outside" / "x.txt") != EACCES) ::_exit(13);
    if (::mkdir((tmp.path() / "box2").c_str(), 0755) == 0) ::_exit(14);
    if (::rmdir(box.c_str()) == 0) ::_exit(15);  // the root cannot be removed, so it is kept
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(box / "inside.txt"));
  EXPECT_FALSE(fs::exists(tmp.path() / "outside" / "x.txt"));
}

// Each older kernel's part of the containment, emulated on this one by asking for its ABI: a run
// is held to what that kernel can enforce, and the containment says what it cannot.
TEST(ContainedRun, EachKernelVersionEnforcesWhatItHasAndNamesWhatItLacks) {
  testutil::TempDir tmp;
  const fs::path box = tmp.path() / "box";
  fs::create_directories(box);
  fs::create_directories(tmp.path() / "outside");
  const std::string self = std::to_string(::getpid());
  for (int abi = 0; abi <= 7; ++abi) {
    SCOPED_TRACE(abi);
    auto made = Containment::MakeForAbi({}, box.string(), tmp.path().string(), abi);
    ASSERT_TRUE(made.ok()) << made.error().message();
    const Containment& c = *made.value();
    if (abi > 0 && c.Name() == "off") GTEST_SKIP() << "no Landlock in this kernel";
    auto madeRun = c.ForRun(false);
    ASSERT_TRUE(madeRun.ok()) << madeRun.error().message();
    auto run = std::make_optional(std::move(madeRun).value());
    const fs::path outside = tmp.path() / "outside" / ("x" + std::to_string(abi));
    ProcessOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "echo x > \"$1\"; kill -0 \"$2\" && echo signalled; echo \"$TMPDIR\"", "sh", outside.string(), self};
    o.workDir = box.string();
    o.contained = &*run;
    ProcessResult r = RunProcess(o);
    EXPECT_EQ(fs::exists(outside), abi == 0) << r.stderrText;
    EXPECT_EQ(r.stdoutText.find("signalled") != std::string::npos, abi < 6) << r.stdoutText << r.stderrText;
    EXPECT_NE(r.stdoutText.find(run->temp), std::string::npos) << r.stdoutText;
    EXPECT_EQ(c.Missing().empty(), abi >= 6);
    if (abi == 0) {
      EXPECT_EQ(c.Name(), "off");
      ASSERT_FALSE(c.Missing().empty());
      EXPECT_NE(c.Missing().front().find("no Landlock"), std::string::npos);
    } else {
      EXPECT_EQ(c.Name(), "landlock-abi-" + std::to_string(abi));
    }
    const std::string temp = run->temp;
    run.reset();  // the run is over: its temporary directory goes
    EXPECT_FALSE(fs::exists(temp));
  }
}

}  // namespace
}  // namespace harborvault::sandbox::process
