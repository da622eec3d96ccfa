// The file operations that walk trees stop when their call is cancelled or its deadline passes:
// before they change anything when the call is already over, between two entries when it ends
// while they work.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "sandbox/files/support.hpp"
#include "util/context.hpp"

namespace harborvault {
namespace {

using namespace std::chrono_literals;
using namespace types;
using testutil::Outcome;
using testutil::SandboxTest;
using testutil::TempDir;
namespace fs = std::filesystem;

// Every path below dir with its size (0 for a directory), sorted: equal snapshots mean nothing was
// created, removed or rewritten.
std::vector<std::string> snapshot(const fs::path& dir) {
  std::vector<std::string> out;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    std::error_code ec;
    std::uintmax_t size = e.is_regular_file(ec) && !e.is_symlink(ec) ? e.file_size(ec) : 0;
    out.push_back(fs::relative(e.path(), dir).string() + ":" + std::to_string(size));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void makeTree(const fs::path& dir, int dirs, int filesEach) {
  for (int d = 0; d < dirs; ++d) {
    fs::path sub = dir / ("d" + std::to_string(d));
    fs::create_directories(sub);
    for (int f = 0; f < filesEach; ++f) {
      std::ofstream(sub / ("f" + std::to_string(f) + ".txt")) << "content " << f;
    }
  }
}

TEST_F(SandboxTest, ACallAlreadyOverStopsEveryTreeOperationBeforeItChangesAnything) {
  makeTree(root / "tree", 20, 10);
  WriteFile("one.txt", "one");
  struct Case {
    const char* what;
    std::function<std::string(const CallContext&)> call;
    const char* prefix;  // the operation's own context for its failures, if any
  };
  const Case cases[] = {
      {"search",
       [&](const CallContext& c) {
         return Outcome(service->Search({"tree", "*.txt"}, c));
       },
       ""},
      {"copy directory",
       [&](const CallContext& c) {
         return Outcome(service->Copy({"tree", "copy"}, c));
       },
       ""},
      {"copy file",
       [&](const CallContext& c) {
         return Outcome(service->Copy({"one.txt", "copy.txt"}, c));
       },
       ""},
      {"copy_file",
       [&](const CallContext& c) {
         return Outcome(service->CopyFile({"one.txt", "copy.txt"}, c));
       },
       ""},
      {"copy_directory",
       [&](const CallContext& c) {
         return Outcome(service->CopyDirectory({"tree", "copy"}, c));
       },
       ""},
      {"delete", [&](const CallContext& c) { return Outcome(service->Delete({"tree"}, c)); }, "failed to delete: "},
      {"delete file", [&](const CallContext& c) { return Outcome(service->Delete({"one.txt"}, c)); },
       "failed to delete: "},
      {"delete_directory",
       [&](const CallContext& c) {
         return Outcome(service->DeleteDirectory({"tree", true}, c));
       },
       "failed to delete directory: "},
      {"batch_delete",
       [&](const CallContext& c) {
         return Outcome(service->BatchDelete({std::vector<std::string>{"one.txt", "tree"}}, c));
       },
       ""},
  };
  const std::vector<std::string> before = snapshot(root);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CallContext cancelled;
    cancelled.Cancel();
    EXPECT_EQ(c.call(cancelled), std::string(c.prefix) + "context canceled");
    EXPECT_EQ(c.call(CallContext::WithTimeout(-1ms)), std::string(c.prefix) + "context deadline exceeded");
    EXPECT_EQ(snapshot(root), before);
  }
  // A context with time left changes nothing about the answers.
  Result<SearchResponse> found = service->Search({"tree", "f3.txt"}, CallContext::WithTimeout(1h));
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_TRUE(found->Files.has_value());
  EXPECT_EQ(found->Files->size(), 20u);
}

// The copy's own log line is the moment to cancel: the walk must not take another entry after it.
TEST(FileContext, ACancelDuringADirectoryCopyStopsBeforeTheNextEntry) {
  TempDir tmp;
  const fs::path root = tmp.path() / "box";
  CallContext ctx;
  LoggerOptions opts;
  opts.sink = [ctx](std::string_view line) {
    if (line.find("skipped symbolic link") != std::string_view::npos) ctx.Cancel();
  };
  auto made = sandbox::NewService(root.string(), NewLogger(opts));
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<sandbox::Service> service = made.value();
  // Entries are copied in name order: the dangling link comes first and is skipped with a warning.
  fs::create_directories(root / "src");
  fs::create_symlink(root / "missing", root / "src" / "a_dangling");
  std::ofstream(root / "src" / "b.txt") << "b";
  makeTree(root / "src" / "c", 3, 3);

  Result<OperationResponse> got = service->CopyDirectory({"src", "dst"}, ctx);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "context canceled");
  EXPECT_TRUE(got.error().Is(ErrCanceled()));
  EXPECT_TRUE(fs::is_directory(root / "dst"));
  EXPECT_FALSE(fs::exists(root / "dst" / "b.txt"));
  EXPECT_FALSE(fs::exists(root / "dst" / "c"));
  EXPECT_TRUE(fs::exists(root / "src" / "c" / "d2" / "f2.txt"));  // the source is untouched
}

// batch_delete's warning for a refused path is the moment to cancel: the paths after it stay.
TEST(FileContext, ACancelDuringABatchDeleteLeavesTheRemainingPaths) {
  TempDir tmp;
  const fs::path root = tmp.path() / "box";
  CallContext ctx;
  LoggerOptions opts;
  opts.sink = [ctx](std::string_view line) {
    if (line.find("failed to validate path") != std::string_view::npos) ctx.Cancel();
  };
  auto made = sandbox::NewService(root.string(), NewLogger(opts));
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<sandbox::Service> service = made.value();
  std::ofstream(root / "a.txt") << "a";
  std::ofstream(root / "b.txt") << "b";

  Result<OperationResponse> got = service->BatchDelete({std::vector<std::string>{"a.txt", "../outside", "b.txt"}}, ctx);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "context canceled");
  EXPECT_FALSE(fs::exists(root / "a.txt"));
  EXPECT_TRUE(fs::exists(root / "b.txt"));
}

// A recursive delete cancelled from another thread the moment its first file goes. The delete
// may win the race now and then; a few rounds make a stop certain in practice, and every round
// must end either complete or stopped with the tree partly there, never in between.
TEST_F(SandboxTest, ACancelDuringARecursiveDeleteStopsTheWalk) {
  bool sawStop = false;
  for (int round = 0; round < 5 && !sawStop; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::create_directories(root / "big" / "a");
    WriteFile("big/a/first.txt", "1");
    makeTree(root / "big" / "b", 40, 50);

    int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (root / "big" / "a").c_str(), IN_DELETE), 0);
    CallContext ctx;
    std::future<Result<OperationResponse>> running = std::async(std::launch::async, [&] {
      return service->DeleteDirectory({"big", true}, ctx);
    });
    pollfd pfd{watch, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 20000), 1) << "the delete never removed the first file";
    ctx.Cancel();
    ::close(watch);
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    Result<OperationResponse> got = running.get();
    if (got.ok()) {
      EXPECT_FALSE(fs::exists(root / "big"));
      continue;
    }
    sawStop = true;
    EXPECT_EQ(got.error().message(), "failed to delete directory: context canceled");
    EXPECT_TRUE(fs::exists(root / "big" / "b"));
    EXPECT_FALSE(fs::exists(root / "big" / "a" / "first.txt"));
    fs::remove_all(root / "big");
  }
  EXPECT_TRUE(sawStop) << "no round was stopped by the cancel";
}

TEST_F(SandboxTest, AnExpiredDeadlineStopsASearchOverABigTree) {
  makeTree(root / "big", 100, 20);
  Result<SearchResponse> got = service->Search({"big", "*"}, CallContext::WithTimeout(-1ms));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "context deadline exceeded");
  EXPECT_TRUE(got.error().Is(ErrDeadlineExceeded()));
  // The same search without a deadline finds everything: the stop came from the context alone.
  Result<SearchResponse> all = service->Search({"big", "*"});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->Files->size(), 1u + 100u + 100u * 20u);
}

}  // namespace
}  // namespace harborvault
