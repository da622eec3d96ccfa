// Real races against confinement: a thread keeps exchanging (renameat2 RENAME_EXCHANGE) a file
// with a link to a file outside, and a directory with a link to a directory outside, while the
// file operations and a download act on those names. After every call the canaries outside are
// checked byte for byte: nothing there read, written, created, deleted, copied or moved. Run
// with both resolvers, so the openat2 path and the O_NOFOLLOW walk are each raced.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox/confine/resolve.hpp"
#include "sandbox/files/common.hpp"
#include "sandbox/service.hpp"
#include "testutil/http_test_server.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::sandbox::files {
namespace {

namespace fs = std::filesystem;
using testutil::HttpTestServer;
using util::UniqueFD;

constexpr int kIterations = 2000;  // per operation

const std::string kSecret = "SECRET outside file";
const std::string kOutsideX = "outside x";
const std::string kInsideX = "inside x";
const std::string kDownloaded = "downloaded body";

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

class FileRaceTest : public ::testing::TestWithParam<Resolver> {
 protected:
  void SetUp() override {
    if (GetParam() == Resolver::Openat2 && confine::DetectResolver() != Resolver::Openat2) {
      GTEST_SKIP() << "openat2 is not available here";
    }
    root = tmp.path() / "box";
    outside = tmp.path() / "outside";
    fs::create_directories(root / "d" / "sub");
    fs::create_directories(outside / "dir" / "sub");
    writeText(outside / "secret.txt", kSecret);
    writeText(outside / "dir" / "secret.txt", kSecret);
    writeText(outside / "dir" / "victim.txt", "outside victim");
    writeText(outside / "dir" / "x.txt", kOutsideX);
    writeText(outside / "dir" / "sub" / "keep.txt", "outside keep");
    writeText(root / "f", "inside f");
    writeText(root / "src.txt", "inside src");
    writeText(root / "d" / "x.txt", kInsideX);
    writeText(root / "d" / "victim.txt", "inside victim");
    // One link relative (left to the kernel's beneath check), one absolute (left to the walk).
    fs::create_symlink("../outside/secret.txt", root / "f.alt");
    fs::create_directory_symlink(fs::canonical(outside / "dir"), root / "d.alt");

    auto made = NewService(root.string(), log.logger, GetParam());
    ASSERT_TRUE(made.ok()) << made.error().message();
    service = made.value();
    rootFd = UniqueFD(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    realDir = UniqueFD(::open((root / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(rootFd && realDir);
    expectedOutside = names(outside);
    expectedOutsideDir = names(outside / "dir");
    canaries = {{"secret.txt", kSecret},
                {"dir/secret.txt", kSecret},
                {"dir/victim.txt", "outside victim"},
                {"dir/x.txt", kOutsideX},
                {"dir/sub/keep.txt", "outside keep"}};
    for (const char* path :
         {".", "dir", "dir/sub", "secret.txt", "dir/secret.txt", "dir/victim.txt", "dir/x.txt", "dir/sub/keep.txt"}) {
      struct stat st;
      ASSERT_EQ(::lstat((outside / path).c_str(), &st), 0) << path;
      stamps[path] = st;
    }
    server.Handle("/body", HttpTestServer::Reply(200, kDownloaded));
  }

  // What is wrong outside, or "" when every canary is as it was, byte for byte.
  std::string outsideChanged() const {
    if (names(outside) != expectedOutside) return "entries of outside changed";
    if (names(outside / "dir") != expectedOutsideDir) return "entries of outside/dir changed";
    for (const auto& [path, content] : canaries) {
      if (readText(outside / path) != content) return "outside/" + path + " changed";
    }
    return "";
  }

  // The same through the stat records taken at the start: any write, creation, removal or
  // rename outside changes a change time (of the file, or of the directory holding the entry).
  // Cheap enough for every call; the byte comparison runs after each operation's loop.
  std::string outsideTouched() const {
    for (const auto& [path, before] : stamps) {
      struct stat st;
      if (::lstat((outside / path).c_str(), &st) != 0) return "outside/" + path + " is gone";
      if (st.st_ino != before.st_ino || st.st_size != before.st_size || st.st_ctim.tv_sec != before.st_ctim.tv_sec ||
          st.st_ctim.tv_nsec != before.st_ctim.tv_nsec || st.st_mtim.tv_sec != before.st_mtim.tv_sec ||
          st.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
        return "outside/" + path + " was touched";
      }
    }
    return "";
  }

  // Runs op kIterations times while the swapper runs; op returns "" or what escaped. Counts the
  // calls that succeeded and those refused, to show that both states of the names were met.
  void race(const char* what, const std::function<std::string(int, bool&)>& op) {
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        ::renameat2(rootFd.get(), "f", rootFd.get(), "f.alt", RENAME_EXCHANGE);
        ::renameat2(rootFd.get(), "d", rootFd.get(), "d.alt", RENAME_EXCHANGE);
        swaps.fetch_add(1, std::memory_order_relaxed);
      }
    });
    std::vector<std::string> escapes;
    for (int i = 0; i < kIterations; ++i) {
      bool ok = false;
      std::string escaped = op(i, ok);
      if (escaped.empty()) escaped = outsideTouched();
      if (!escaped.empty()) {
        escapes.push_back(escaped);
        break;  // the canaries are spoilt; later iterations would only repeat it
      }
      ++(ok ? succeeded : refused);
    }
    stop = true;
    swapper.join();

    EXPECT_EQ(escapes, std::vector<std::string>{}) << what;
    EXPECT_EQ(outsideChanged(), "") << what;
    EXPECT_GT(swaps.load(), 0) << what;
  }

  // Puts back what a call may have taken from the real directory, wherever it is now.
  void restoreInside(const char* name, const std::string& content) {
    int fd = ::openat(realDir.get(), name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }

  testutil::TempDir tmp;
  testutil::CapturedLog log;
  fs::path root, outside;
  std::shared_ptr<Service> service;
  UniqueFD rootFd, realDir;
  std::set<std::string> expectedOutside, expectedOutsideDir;
  std::map<std::string, std::string> canaries;  // outside path -> its content
  std::map<std::string, struct stat> stamps;    // outside path -> its stat record at the start
  HttpTestServer server;
  long succeeded = 0, refused = 0;
};

TEST_P(FileRaceTest, SwappedLinksNeverLeadAnOperationOut) {
  race("read", [&](int i, bool& ok) -> std::string {
    auto got = service->ReadFile({i % 2 ? "f" : "d/x.txt"});
    ok = got.ok();
    if (ok && (got->Content == kSecret || got->Content == kOutsideX)) return "read outside content";
    return "";
  });

  race("write", [&](int i, bool& ok) -> std::string {
    ok = service->WriteFile({i % 2 ? "f" : "d/x.txt", "written"}).ok();
    if (i + 1 == kIterations) restoreInside("x.txt", kInsideX);
    return "";
  });

  race("create", [&](int i, bool& ok) -> std::string {
    ok = (i % 2 ? service->CreateFile({"d/new.txt", "created"}) : service->CreateFile({"f", "created"})).ok();
    if (i % 3 == 0) ok = service->CreateDir({"d/newdir/deeper"}).ok();
    return "";
  });

  race("delete", [&](int i, bool& ok) -> std::string {
    switch (i % 4) {
      case 0:
        ok = service->DeleteFile({"d/victim.txt"}).ok();
        break;
      case 1:
        ok = service->Delete({"d/victim.txt"}).ok();
        break;
      case 2:
        ok = service->DeleteDirectory({"d/sub", true}).ok();
        break;
      case 3:
        ok = service->BatchDelete({std::vector<std::string>{"d/victim.txt", "d/sub"}}).ok();
        break;
    }
    restoreInside("victim.txt", "inside victim");
    ::mkdirat(realDir.get(), "sub", 0755);
    return "";
  });

  race("copy", [&](int i, bool& ok) -> std::string {
    std::error_code ec;
    switch (i % 4) {
      case 0:
        ok = service->Copy({"d/x.txt", "copy.txt"}).ok();
        if (fs::exists(root / "copy.txt") && readText(root / "copy.txt") == kOutsideX) return "copied outside content";
        fs::remove(root / "copy.txt", ec);
        break;
      case 1:
        ok = service->CopyFile({"f", "copy2.txt"}).ok();
        if (fs::exists(root / "copy2.txt") && readText(root / "copy2.txt") == kSecret) return "copied outside secret";
        fs::remove(root / "copy2.txt", ec);
        break;
      case 2:
        ok = service->CopyDirectory({"d", "copydir"}).ok();
        if (fs::exists(root / "copydir/secret.txt") || fs::exists(root / "copydir/sub/keep.txt") ||
            (fs::exists(root / "copydir/x.txt") && readText(root / "copydir/x.txt") == kOutsideX)) {
          return "copied an outside directory";
        }
        fs::remove_all(root / "copydir", ec);
        break;
      case 3:
        ok = service->CopyFile({"src.txt", "d/copied.txt"}).ok();
        break;
    }
    return "";
  });

  race("move", [&](int i, bool& ok) -> std::string {
    if (i % 2) {
      ok = service->Move({"d/x.txt", "moved.txt"}).ok();
      if (ok && readText(root / "moved.txt") == kOutsideX) return "moved an outside file in";
      if (ok) ::renameat(rootFd.get(), "moved.txt", realDir.get(), "x.txt");
    } else {
      writeText(root / "m.txt", "to move");
      ok = service->MoveFile({"m.txt", "d/m.txt"}).ok();
      ::unlinkat(realDir.get(), "m.txt", 0);
    }
    return "";
  });

  race("download", [&](int i, bool& ok) -> std::string {
    DownloadFileRequest req;
    req.URL = server.URL("/body");
    req.Path = i % 2 ? "d/dl.bin" : "f";
    auto got = service->DownloadFile(req);
    ok = got.ok();
    return "";
  });

  // Every operation met both states of the names: some calls went through, some were refused.
  EXPECT_GT(succeeded, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(outsideChanged(), "");
}

INSTANTIATE_TEST_SUITE_P(BothResolvers, FileRaceTest, ::testing::Values(Resolver::Openat2, Resolver::Walk),
                         [](const ::testing::TestParamInfo<Resolver>& info) {
                           return std::string(ResolverName(info.param));
                         });

}  // namespace
}  // namespace harborvault::sandbox::files
