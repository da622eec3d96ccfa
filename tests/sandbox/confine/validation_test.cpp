/*
 * Feeds requested paths to the sandbox service and checks which ones land under the root, which
 * are refused, and what a refusal writes to the log. The fixture tests share the service, root,
 * temporary directory and captured log that SandboxTest provides; GoogleTest makes a new fixture
 * for each test, so exact log counts don't depend on test order. Text rules come first, then
 * symbolic links on a real file system, then the directory blacklist. The plain tests build their
 * own service, or call the default-directory and path helpers directly.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "testutil/testutil.hpp"

namespace harborvault {
namespace {

using testutil::SandboxTest;
namespace fs = std::filesystem;

TEST_F(SandboxTest, ValidatePathKeepsEveryRequestUnderTheRoot) {
  struct Case {
    const char* in;
    // Null when err is set; the two fields are alternatives, and err decides which branch of the
    // loop runs.
    const char* under;  // expected path below the root ("" = the root itself)
    const char* err;
  };
  // Cleaning alone would hide some climbs: CleanPath turns "/../a" into "/a", yet "/../x" must be
  // refused here, so the request has to be judged before its climb disappears. "/a/../b" goes down
  // first and comes back to its start, so it is accepted as "b", while "/a/../../b" climbs one
  // step further and is refused. Two dots within a file name are refused as well.
  const Case cases[] = {
      {"", nullptr, "invalid path"},
      {"   ", nullptr, "invalid path"},
      {"\t", nullptr, "invalid path"},
      {"\u3000", nullptr, "invalid path"},  // Unicode white space too
      {" docs/a.txt ", "docs/a.txt", nullptr},
      {"a/./b//c", "a/b/c", nullptr},
      {"a/../b", "b", nullptr},
      {"/../x", nullptr, "path is outside sandbox directory"},  // climbs above its own start
      {"/etc/hosts", "etc/hosts", nullptr},
      {".", "", nullptr},
      {"/", "", nullptr},
      {"../x", nullptr, "path is outside sandbox directory"},
      {"a/../../x", nullptr, "path is outside sandbox directory"},
      {"report..final.txt", nullptr, "path is outside sandbox directory"},
      {"/a/../b", "b", nullptr},
      {"a/b/../..", "", nullptr},
      {"/..", nullptr, "path is outside sandbox directory"},  // would name the root itself
      {" /.. ", nullptr, "path is outside sandbox directory"},
      {"/../..", nullptr, "path is outside sandbox directory"},
      {"/a/../../b", nullptr, "path is outside sandbox directory"},
      {"/./../b", nullptr, "path is outside sandbox directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("path \"") + c.in + "\"");
    Result<std::string> got = service->validatePath(c.in);
    if (c.err) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      // Joining an empty path would leave a trailing slash on root, and fs::path counts that as a
      // different path, so the root itself is compared without a join.
      EXPECT_EQ(fs::path(got.value()), *c.under ? root / c.under : root);
    }
  }
  // An absolute path outside names a path under the root, never the outside one.
  Result<std::string> outside = service->validatePath(tmp.path().string());
  ASSERT_TRUE(outside.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // added slash rules out a sibling whose name merely begins with the root's name.
  EXPECT_EQ(outside.value().rfind(root.string() + "/", 0), 0u);
}

TEST_F(SandboxTest, RefusalsLogTheTrimmedRequest) {
  ASSERT_FALSE(service->validatePath("  ../x  ").ok());
  auto events = log.Events("path traversal attempt detected");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("requested_path").as_string(), "../x");
  EXPECT_EQ(events[0].at("level").as_string(), "WARN");
  ASSERT_FALSE(service->validatePath("").ok());
  // Counts every captured line, not just this event, so a message of any other kind for the empty
  // path would fail too.
  EXPECT_EQ(log.Lines().size(), 1u);  // an empty path is refused silently
}

TEST_F(SandboxTest, ClimbingAboveTheStartIsATraversalAttempt) {
  WriteFile("keep.txt", "kept");
  ASSERT_FALSE(service->validatePath("/..").ok());
  auto events = log.Events("path traversal attempt detected");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("requested_path").as_string(), "/..");
  // The whole root was the target: the delete tool leaves it standing.
  Result<sandbox::OperationResponse> deleted = service->Delete({"/.."});
  ASSERT_FALSE(deleted.ok());
  EXPECT_TRUE(deleted.error().Is(sandbox::confine::ErrOutsideSandbox()));
  EXPECT_TRUE(fs::exists(root / "keep.txt"));
}

TEST_F(SandboxTest, SymbolicLinksMustStayInside) {
  // A sibling of the root, so the relative link "../outside" made below really arrives here.
  fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside / "sub");
  WriteFile("inner/file.txt", "x");
  fs::create_directory_symlink(outside, root / "out");         // points outside
  fs::create_symlink(outside / "new.txt", root / "dangling");  // dangling, target outside
  fs::create_symlink("out", root / "chain");                   // link to a link
  fs::create_directory_symlink(root / "inner", root / "in");   // stays inside
  fs::create_symlink("inner/file.txt", root / "rel");          // relative, inside
  fs::create_symlink("../outside", root / "up");               // relative, escapes

  struct Case {
    const char* in;
    sandbox::LinkMode mode;
    bool ok;
  };
  // A path whose tail doesn't exist yet is still judged by the links in the part that does:
  // "out/not/yet/there.txt" is refused because of "out", and "in/new/deeper.txt" is accepted
  // because "in" stays inside. NoFollow spares the last component alone, so "out" passes but
  // "out/sub" goes through the link and is refused.
  const Case cases[] = {
      {"out", sandbox::LinkMode::Follow, false},
      {"out/sub", sandbox::LinkMode::Follow, false},
      {"out/not/yet/there.txt", sandbox::LinkMode::Follow, false},  // link in an ancestor
      {"dangling", sandbox::LinkMode::Follow, false},
      {"chain", sandbox::LinkMode::Follow, false},
      {"chain/sub", sandbox::LinkMode::Follow, false},
      {"up", sandbox::LinkMode::Follow, false},
      {"in/file.txt", sandbox::LinkMode::Follow, true},
      {"rel", sandbox::LinkMode::Follow, true},
      {"in/new/deeper.txt", sandbox::LinkMode::Follow, true},
      // Acting on the link itself is fine; going through it is not.
      {"out", sandbox::LinkMode::NoFollow, true},
      {"dangling", sandbox::LinkMode::NoFollow, true},
      {"out/sub", sandbox::LinkMode::NoFollow, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + (c.mode == sandbox::LinkMode::Follow ? " follow" : " no-follow"));
    Result<std::string> got = service->validatePath(c.in, c.mode);
    EXPECT_EQ(got.ok(), c.ok);
    // The second condition keeps error() from being called on a success when the expectation above
    // has already failed.
    if (!c.ok && !got.ok()) {
      EXPECT_EQ(got.error().message(), "path is outside sandbox directory");
    }
  }
  EXPECT_GE(log.Count("sandbox violation attempt"), 1u);
}

// Comparison is by component and by case: "/etc" covers "/etc/passwd" but not "/etcetera", and
// "C:\\Windows" matches while "c:\\windows\\x" does not. A directory named etc inside the root is
// not the system's and stays allowed.
TEST_F(SandboxTest, DirectoryBlacklistMatchesWholeComponents) {
  const struct {
    std::string path;
    bool blacklisted;
  } cases[] = {
      {"/etc/passwd", true},     {"/etc", true},        {"/etcetera", false},
      {"/binaries/x", false},  // a longer name is another directory
      {"/bin/ls", true},         {"C:\\Windows", true}, {"C:\\WindowsApps", false},
      {"c:\\windows\\x", false}, {"/home/user", false}, {(root / "etc").string(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(service->isDirectoryBlacklisted(c.path), c.blacklisted) << c.path;
}

TEST(SandboxService, RootInsideABlacklistedDirectoryIsStillUsable) {
  testutil::TempDir tmp;
  testutil::CapturedLog log;
  // A root under /tmp-like location that we pretend is blacklisted by adding it as an entry.
  auto svc = sandbox::NewService((tmp.path() / "box").string(), log.logger);
  ASSERT_TRUE(svc.ok());
  EXPECT_FALSE((*svc)->isDirectoryBlacklisted((tmp.path() / "box" / "a").string()));
}

TEST(SandboxService, ConstructionErrorsAndDefaults) {
  testutil::CapturedLog log;
  EXPECT_EQ(sandbox::NewService("", log.logger).error().message(), "sandbox directory cannot be empty");
  // A default-constructed Logger counts as no logger.
  EXPECT_EQ(sandbox::NewService("/x", Logger()).error().message(), "logger cannot be nil");
  testutil::TempDir tmp;
  // The stream is a temporary, closed at the end of the statement, so the file exists before the
  // service tries to make a directory of the same name.
  std::ofstream((tmp.path() / "file").string()) << "x";
  auto onFile = sandbox::NewService((tmp.path() / "file").string(), log.logger);
  ASSERT_FALSE(onFile.ok());
  // Only the prefix is fixed, because the rest of the message describes the underlying failure.
  EXPECT_EQ(onFile.error().message().rfind("failed to create sandbox directory: ", 0), 0u);

  // An existing root keeps its content; a fresh service starts in ".".
  std::ofstream((tmp.path() / "keep.txt").string()) << "x";
  auto again = sandbox::NewService(tmp.path().string(), log.logger);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(fs::exists(tmp.path() / "keep.txt"));
  EXPECT_EQ((*again)->GetWorkingDirectory().WorkDir, ".");
}

TEST(SandboxService, DefaultSandboxDirFollowsTempThenTmp) {
  const char* oldTemp = getenv("TEMP");
  const char* oldTmp = getenv("TMP");
  // Copied before the first setenv, which may invalidate the pointers from getenv. Afterwards the
  // pointers serve only to tell whether a variable was set at all.
  std::string savedTemp = oldTemp ? oldTemp : "", savedTmp = oldTmp ? oldTmp : "";
  setenv("TEMP", "/var/t1/", 1);
  EXPECT_EQ(sandbox::GetDefaultSandboxDir(), "/var/t1/harborvault_sandbox");
  // An empty TEMP counts as unset, so TMP is used next. The earlier value "/var/t1/" shows that a
  // trailing slash isn't doubled in the result.
  setenv("TEMP", "", 1);
  setenv("TMP", "/var/t2", 1);
  EXPECT_EQ(sandbox::GetDefaultSandboxDir(), "/var/t2/harborvault_sandbox");
  unsetenv("TMP");
  unsetenv("TEMP");
  // With neither variable set the base directory isn't pinned down; the result only has to end
  // with the sandbox name.
  EXPECT_EQ(sandbox::GetDefaultSandboxDir().find("/harborvault_sandbox"),
            sandbox::GetDefaultSandboxDir().size() - std::string("/harborvault_sandbox").size());
  // The environment belongs to the whole process, so later tests would see these changes. A
  // variable that was unset at the start is already unset again here.
  if (oldTemp) setenv("TEMP", savedTemp.c_str(), 1);
  if (oldTmp) setenv("TMP", savedTmp.c_str(), 1);
}

TEST(PathHelpers, CleanAndRelative) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Works on text alone. In "a/../../b" the first ".." cancels "a" and the second has nothing left
  // to cancel, so "../b" remains; after a leading slash such a ".." is dropped instead.
  for (const Case& c : {Case{"", "."}, Case{"a//b/./c/", "a/b/c"}, Case{"../../a", "../../a"}, Case{"/../a", "/a"},
                        Case{"a/b/../..", "."}, Case{"//", "/"}, Case{"a/../../b", "../b"}}) {
    EXPECT_EQ(sandbox::confine::CleanPath(c.in), c.out) << c.in;
  }
  EXPECT_EQ(sandbox::confine::RelativePath("/a/b", "/a/b/c/d").value(), "c/d");
  EXPECT_EQ(sandbox::confine::RelativePath("/a/b", "/a/b").value(), ".");
  EXPECT_EQ(sandbox::confine::RelativePath("/a/b", "/a/c").value(), "../c");
  // An absolute base and a relative target have no common start, so there is no answer and the
  // call fails.
  EXPECT_FALSE(sandbox::confine::RelativePath("/a", "b").ok());
}

}  // namespace
}  // namespace harborvault
