// Resolution beneath the root descriptor, with both resolvers: the link rules, the errors, and
// real races (a thread exchanging a directory and a link to the outside) that must never leak.
#include "sandbox/confine/resolve.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace harborvault::sandbox::confine {
namespace {

namespace fs = std::filesystem;
using util::UniqueFD;

void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string readAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

class ResolveTest : public ::testing::TestWithParam<Resolver> {
 protected:
  void SetUp() override {
    if (GetParam() == Resolver::Openat2 && DetectResolver() != Resolver::Openat2) {
      GTEST_SKIP() << "openat2 is not available here";
    }
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    base = fs::temp_directory_path() / ("hv_resolve_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(base);
    root = base / "root";
    outside = base / "outside";
    fs::create_directories(root / "d");
    fs::create_directories(outside);
    rootReal = fs::canonical(root).string();
    writeFile(root / "a.txt", "A");
    writeFile(root / "d" / "b.txt", "B");
    writeFile(outside / "secret.txt", "SECRET");
    fs::create_directory_symlink("d", root / "in_rel");
    fs::create_directory_symlink(rootReal + "/d", root / "in_abs");
    fs::create_directory_symlink("../outside", root / "out_rel");
    fs::create_directory_symlink(fs::canonical(outside), root / "out_abs");
    fs::create_symlink("a.txt", root / "f_in");
    fs::create_symlink("../outside/secret.txt", root / "f_out");
    fs::create_symlink("new.txt", root / "dangling_in");
    fs::create_symlink("../outside/new.txt", root / "dangling_out");
    fs::create_symlink("loop2", root / "loop1");
    fs::create_symlink("loop1", root / "loop2");
    fs::create_directory_symlink("..", root / "d" / "up");
    fs::create_directory_symlink("../..", root / "d" / "upup");
    fs::create_symlink("../root/a.txt", root / "out_and_back");
    fs::create_symlink("../../root/d/b.txt", root / "d" / "out_and_back");
    fs::create_symlink("../outside/../root/a.txt", root / "via_sibling");
    rootFd = UniqueFD(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(rootFd);
  }
  void TearDown() override {
    rootFd = UniqueFD();
    if (!base.empty()) fs::remove_all(base);
  }

  Result<UniqueFD> open(std::string_view rel, int flags, Last last = Last::Follow, BeneathError* why = nullptr) {
    BeneathOptions o;
    o.flags = flags;
    o.last = last;
    o.resolver = GetParam();
    return OpenBeneath(rootFd.get(), rootReal, rel, o, why);
  }

  fs::path base, root, outside;
  std::string rootReal;
  UniqueFD rootFd;
};

TEST_P(ResolveTest, FollowsLinksInsideAndRefusesEveryWayOut) {
  struct Case {
    const char* rel;
    const char* content;  // expected content when it opens
    bool outside;         // refused as leading out
    int err;              // else the errno expected
  };
  const Case cases[] = {
      {"a.txt", "A", false, 0},
      {"d/b.txt", "B", false, 0},
      {"in_rel/b.txt", "B", false, 0},
      {"in_abs/b.txt", "B", false, 0},  // absolute target inside the root
      {"f_in", "A", false, 0},
      {"d/up/a.txt", "A", false, 0},  // ".." in a link target, still inside
      {"d/up/d/up/f_in", "A", false, 0},
      {"out_rel/secret.txt", nullptr, true, 0},
      {"out_abs/secret.txt", nullptr, true, 0},
      {"f_out", nullptr, true, 0},
      {"d/upup/outside/secret.txt", nullptr, true, 0},
      // Out of the root and straight back down its own path: inside, as the kernel reads it.
      {"out_and_back", "A", false, 0},
      {"d/out_and_back", "B", false, 0},
      {"d/upup/root/a.txt", "A", false, 0},
      // Back in, but only after a name outside (which might be a link): refused.
      {"via_sibling", nullptr, true, 0},
      {"../outside/secret.txt", nullptr, true, 0},
      {"d/../../outside/secret.txt", nullptr, true, 0},
      {"loop1", nullptr, false, ELOOP},
      {"missing/x", nullptr, false, ENOENT},
      {"a.txt/x", nullptr, false, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    BeneathError why;
    Result<UniqueFD> got = open(c.rel, O_RDONLY, Last::Follow, &why);
    if (c.content) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(readAll(got.value().get()), c.content);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(why.outside, c.outside);
      if (c.outside) {
        EXPECT_EQ(got.error().message(), "path is outside sandbox directory");
      } else {
        EXPECT_EQ(why.err, c.err);
      }
    }
  }
}

TEST_P(ResolveTest, NoFollowOpensTheLinkItself) {
  Result<UniqueFD> got = open("f_out", O_PATH, Last::NoFollow);
  ASSERT_TRUE(got.ok()) << got.error().message();
  struct stat st;
  ASSERT_EQ(::fstat(got.value().get(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // A trailing slash asks for the directory, so the link in the last place is followed after all.
  Result<UniqueFD> dir = open("in_rel/", O_PATH, Last::NoFollow);
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  ASSERT_EQ(::fstat(dir.value().get(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A link reached through a directory that leads out is still refused.
  EXPECT_FALSE(open("out_rel/secret.txt", O_PATH, Last::NoFollow).ok());
}

TEST_P(ResolveTest, CreatesThroughADanglingLinkOnlyInside) {
  Result<UniqueFD> in = open("dangling_in", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(in.ok()) << in.error().message();
  EXPECT_TRUE(fs::exists(root / "new.txt"));
  BeneathError why;
  EXPECT_FALSE(open("dangling_out", O_WRONLY | O_CREAT | O_TRUNC, Last::Follow, &why).ok());
  EXPECT_TRUE(why.outside);
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
}

TEST_P(ResolveTest, TheRootAndItsParentEntries) {
  Result<UniqueFD> r = open("", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(r.ok()) << r.error().message();
  Result<ParentEntry> p = OpenParentBeneath(rootFd.get(), rootReal, "in_rel/b.txt", GetParam());
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p.value().name, "b.txt");
  struct stat st;
  ASSERT_EQ(::fstatat(p.value().dir.get(), "b.txt", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_FALSE(OpenParentBeneath(rootFd.get(), rootReal, "out_rel/secret.txt", GetParam()).ok());
  EXPECT_FALSE(OpenParentBeneath(rootFd.get(), rootReal, "", GetParam()).ok());
}

// A thread exchanges "sw" between a directory inside and a link to a directory outside while
// files are read and created beneath it: the outside must never be read or written.
TEST_P(ResolveTest, ASwappedLinkNeverLeadsOut) {
  fs::create_directories(root / "sw");
  writeFile(root / "sw" / "victim.txt", "IN");
  writeFile(outside / "victim.txt", "OUT");
  fs::create_directory_symlink(fs::canonical(outside), root / "sw_alt");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) {
      ::syscall(SYS_renameat2, AT_FDCWD, (root / "sw").c_str(), AT_FDCWD, (root / "sw_alt").c_str(), RENAME_EXCHANGE);
    }
  });
  int reads = 0, leaks = 0;
  for (int i = 0; i < 4000; ++i) {
    if (Result<UniqueFD> r = open("sw/victim.txt", O_RDONLY); r.ok()) {
      ++reads;
      if (readAll(r.value().get()) != "IN") ++leaks;
    }
    if (Result<UniqueFD> w = open("sw/created.txt", O_WRONLY | O_CREAT | O_TRUNC); w.ok()) {
      if (fs::exists(outside / "created.txt")) ++leaks;
    }
  }
  stop.store(true);
  swapper.join();
  EXPECT_EQ(leaks, 0);
  EXPECT_FALSE(fs::exists(outside / "created.txt"));
  std::ifstream victim(outside / "victim.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "OUT");
  EXPECT_GT(reads, 0);  // the swap left the inside reachable part of the time
}

INSTANTIATE_TEST_SUITE_P(Resolvers, ResolveTest, ::testing::Values(Resolver::Openat2, Resolver::Walk),
                         [](const ::testing::TestParamInfo<Resolver>& info) {
                           return std::string(ResolverName(info.param));
                         });

}  // namespace
}  // namespace harborvault::sandbox::confine
