/*
 * Runs the sandbox service's copy and move calls on real files and compares their exact answers
 * with what is then on disk and in the log. A test builds its tree under root, calls through
 * service and reads the result back through root and log. The tables of refusals hold lambdas, so
 * a call runs only when the loop reaches its row, and Outcome turns its result into one string,
 * the error message or "<ok>". The generic Copy and Move are set beside their file and directory
 * forms, because these differ in source checks, messages and event names.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "sandbox/files/support.hpp"

namespace harborvault {
namespace {

using testutil::ModeBits;
using testutil::Outcome;
using testutil::SandboxTest;
using testutil::UmaskGuard;
namespace fs = std::filesystem;

TEST_F(SandboxTest, CopyRefusesTheSameFileUnderAnyName) {
  WriteFile("a.txt", "original");
  // One file under two names: comparing path strings cannot tell that hard.txt is a.txt, so the
  // refusal has to come from the identity of the file itself.
  fs::create_hard_link(root / "a.txt", root / "hard.txt");
  fs::create_directories(root / "d");
  struct Case {
    const char* what;
    std::function<std::string()> call;
  };
  // x does not exist, so x/../a.txt reaches a.txt only because the path is cleaned as text before
  // the disk is asked. /d counts from the sandbox root, not from the root of the machine.
  const Case cases[] = {
      {"copy same text",
       [&] {
         return Outcome(service->Copy({"a.txt", "a.txt"}));
       }},
      {"copy same path",
       [&] {
         return Outcome(service->Copy({"a.txt", "./a.txt"}));
       }},
      {"copy hard link",
       [&] {
         return Outcome(service->Copy({"a.txt", "hard.txt"}));
       }},
      {"copy_file same path",
       [&] {
         return Outcome(service->CopyFile({"a.txt", "x/../a.txt"}));
       }},
      {"copy_file hard link",
       [&] {
         return Outcome(service->CopyFile({"hard.txt", "a.txt"}));
       }},
      {"copy_directory same",
       [&] {
         return Outcome(service->CopyDirectory({"d", "d/"}));
       }},
      {"copy directory same",
       [&] {
         return Outcome(service->Copy({"d", "/d"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), "source and destination cannot be the same");
  }
  // A copy that opened its destination for writing before comparing the two would have emptied the
  // file.
  EXPECT_EQ(ReadFile("a.txt"), "original");
  EXPECT_EQ(log.Count("copied"), 0u);
}

TEST_F(SandboxTest, CopyChecksTheSourceKind) {
  WriteFile("f.txt", "x");
  fs::create_directories(root / "d");
  struct Case {
    const char* what;
    std::function<std::string()> call;
    const char* want;
  };
  const Case cases[] = {
      {"copy missing",
       [&] {
         return Outcome(service->Copy({"missing", "x"}));
       },
       "file not found"},
      {"copy_file missing",
       [&] {
         return Outcome(service->CopyFile({"missing", "x"}));
       },
       "file not found"},
      {"copy_directory missing",
       [&] {
         return Outcome(service->CopyDirectory({"missing", "x"}));
       },
       "file not found"},
      {"copy_file of a directory",
       [&] {
         return Outcome(service->CopyFile({"d", "x"}));
       },
       "source is a directory, use copy_directory instead"},
      {"copy_directory of a file",
       [&] {
         return Outcome(service->CopyDirectory({"f.txt", "x"}));
       },
       "source is a file, use copy_file instead"},
      {"copy outside destination",
       [&] {
         return Outcome(service->Copy({"f.txt", "../x"}));
       },
       "path is outside sandbox directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.want);
  }
  // The rows that stay inside the sandbox share the destination x, so one check after the loop
  // shows that none of these refusals left anything there.
  EXPECT_FALSE(fs::exists(root / "x"));
}

TEST_F(SandboxTest, CopyFileOverwritesAndGivesTheSourceMode) {
  // With a umask in force the kernel strips bits from newly created files: 077 would turn 0751
  // into 0700. Zero lets the test see the modes the service asks for.
  UmaskGuard umask(0);
  WriteFile("src.txt", "new content");
  // The old text has 26 characters and the new one 11, so a write that did not truncate would
  // leave a tail of old text.
  WriteFile("dst.txt", "old content that is longer");
  fs::permissions(root / "src.txt", fs::perms(0600));
  // A mode passed to open applies only when the file is created. dst.txt already exists with 0644,
  // so ending at 0600 takes more than that argument.
  fs::permissions(root / "dst.txt", fs::perms(0644));
  auto copied = service->CopyFile({"src.txt", "dst.txt"});
  ASSERT_TRUE(copied.ok()) << copied.error().message();
  EXPECT_EQ(copied->Message, "file copied successfully");
  EXPECT_EQ(ReadFile("dst.txt"), "new content");
  EXPECT_EQ(ModeBits(root / "dst.txt"), 0600u);

  // A fresh destination, with its missing parents, also ends with the source's mode.
  fs::permissions(root / "src.txt", fs::perms(0751));
  ASSERT_EQ(Outcome(service->Copy({"src.txt", "deep/er/copy.txt"})), "<ok>");
  EXPECT_EQ(ReadFile("deep/er/copy.txt"), "new content");
  EXPECT_EQ(ModeBits(root / "deep/er/copy.txt"), 0751u);
  EXPECT_EQ(ModeBits(root / "deep"), 0755u);

  auto fileEvents = log.Events("file copied");
  ASSERT_EQ(fileEvents.size(), 1u);
  EXPECT_EQ(fileEvents[0].at("source").as_string(), (root / "src.txt").string());
  EXPECT_EQ(fileEvents[0].at("destination").as_string(), (root / "dst.txt").string());
  // Event names are compared whole: the CopyFile above logged "file copied", which does not count
  // under "copied", the name the generic copy uses.
  auto events = log.Events("copied");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("destination").as_string(), (root / "deep/er/copy.txt").string());
}

TEST_F(SandboxTest, CopyFileOntoADirectoryFailsToCreateTheDestination) {
  WriteFile("a.txt", "x");
  fs::create_directories(root / "d");
  EXPECT_EQ(Outcome(service->CopyFile({"a.txt", "d"})),
            "failed to create destination file: open " + (root / "d").string() + ": is a directory");
  // Now the parent of the destination is a plain file. The message names that parent, the path
  // mkdir failed on, and not plain/x.txt.
  WriteFile("plain", "y");
  EXPECT_EQ(Outcome(service->CopyFile({"a.txt", "plain/x.txt"})),
            "failed to create destination directory: mkdir " + (root / "plain").string() + ": not a directory");
}

TEST_F(SandboxTest, CopyDirectoryMergesIntoAnExistingDirectory) {
  WriteFile("src/a.txt", "A");
  WriteFile("src/sub/b.txt", "B");
  fs::create_directories(root / "src/empty");
  WriteFile("dst/a.txt", "old A");
  WriteFile("dst/other.txt", "stays");
  WriteFile("dst/sub/c.txt", "stays too");
  auto copied = service->CopyDirectory({"src", "dst"});
  ASSERT_TRUE(copied.ok()) << copied.error().message();
  EXPECT_EQ(copied->Message, "directory copied successfully");
  EXPECT_EQ(ReadFile("dst/a.txt"), "A");
  EXPECT_EQ(ReadFile("dst/sub/b.txt"), "B");
  EXPECT_EQ(ReadFile("dst/other.txt"), "stays");
  EXPECT_EQ(ReadFile("dst/sub/c.txt"), "stays too");
  EXPECT_TRUE(fs::is_directory(root / "dst/empty"));
  EXPECT_EQ(ReadFile("src/a.txt"), "A");

  // The generic copy sends a directory the same way but words its answer for files.
  auto generic = service->Copy({"src", "fresh/copy"});
  ASSERT_TRUE(generic.ok()) << generic.error().message();
  EXPECT_EQ(generic->Message, "file copied successfully");
  EXPECT_EQ(ReadFile("fresh/copy/sub/b.txt"), "B");

  // The generic copy also copied a directory, but it does not log under this name, so one event
  // remains.
  auto events = log.Events("directory copied");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("source").as_string(), (root / "src").string());
  EXPECT_EQ(events[0].at("destination").as_string(), (root / "dst").string());
}

TEST_F(SandboxTest, CopyDirectoryStopsAtTheFirstFailureAndKeepsWhatWasCopied) {
  WriteFile("src/a.txt", "A");
  WriteFile("src/b/inner.txt", "B");
  WriteFile("src/c.txt", "C");
  // Entries go in name order: a.txt is copied, b meets this file and fails, and c.txt is not
  // reached. Nothing is rolled back.
  WriteFile("dst/b", "a file where a directory must go");
  EXPECT_EQ(Outcome(service->CopyDirectory({"src", "dst"})),
            "failed to create destination directory: mkdir " + (root / "dst/b").string() + ": not a directory");
  EXPECT_EQ(ReadFile("dst/a.txt"), "A");  // before the failure, in name order
  EXPECT_FALSE(fs::exists(root / "dst/c.txt"));
}

TEST_F(SandboxTest, CopyOfADirectoryIntoItselfIsRefused) {
  WriteFile("a/f.txt", "x");
  fs::create_directory_symlink("a", root / "alias");
  struct Case {
    const char* what;
    std::function<std::string()> call;
  };
  // Copying a directory below itself could let the walk meet its own output and go ever deeper.
  // The rows reach such a place by plain paths and through the link on either side, so links must
  // be resolved before the two paths are compared. In the last row the source is the root, which
  // contains every possible destination.
  const Case cases[] = {
      {"copy below",
       [&] {
         return Outcome(service->Copy({"a", "a/b"}));
       }},
      {"copy_directory deep below",
       [&] {
         return Outcome(service->CopyDirectory({"a", "a/b/c"}));
       }},
      {"through a link",
       [&] {
         return Outcome(service->CopyDirectory({"a", "alias/b"}));
       }},
      {"from the link",
       [&] {
         return Outcome(service->CopyDirectory({"alias", "a/b"}));
       }},
      {"the root",
       [&] {
         return Outcome(service->CopyDirectory({".", "backup"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), "cannot copy a directory into itself");
  }
  EXPECT_FALSE(fs::exists(root / "a/b"));
  EXPECT_FALSE(fs::exists(root / "backup"));
  // A sibling that merely shares the name's beginning is not inside.
  ASSERT_EQ(Outcome(service->CopyDirectory({"a", "ab"})), "<ok>");
  // As text "a" is a prefix of "ab", so the check has to compare whole path components.
  EXPECT_EQ(ReadFile("ab/f.txt"), "x");
}

TEST_F(SandboxTest, CopyDirectoryKeepsAHardLinkedDestinationIntact) {
  WriteFile("src/shared.txt", "precious");
  fs::create_directories(root / "dst");
  // Both names share one inode, so truncating the destination would empty the source before it is
  // read. Unlike the copy of a single file onto its hard link, the directory copy succeeds and
  // leaves the content as it was.
  fs::create_hard_link(root / "src/shared.txt", root / "dst/shared.txt");
  ASSERT_EQ(Outcome(service->CopyDirectory({"src", "dst"})), "<ok>");
  EXPECT_EQ(ReadFile("src/shared.txt"), "precious");
  EXPECT_EQ(ReadFile("dst/shared.txt"), "precious");
}

TEST_F(SandboxTest, MoveFailsInTheRenameWhileMoveFileChecksFirst) {
  const std::string r = root.string();
  // Move goes on to the rename and passes on the system's error with both full paths, whereas the
  // two calls below look at the source first.
  EXPECT_EQ(Outcome(service->Move({"missing", "x"})),
            "failed to move: rename " + r + "/missing " + r + "/x: no such file or directory");
  EXPECT_EQ(Outcome(service->MoveFile({"missing", "x"})), "file not found");
  EXPECT_EQ(Outcome(service->MoveDirectory({"missing", "x"})), "file not found");
  WriteFile("f.txt", "x");
  fs::create_directories(root / "d/sub");
  EXPECT_EQ(Outcome(service->MoveFile({"d", "x"})), "source is a directory, use move_directory instead");
  EXPECT_EQ(Outcome(service->MoveDirectory({"f.txt", "x"})), "source is a file, use move_file instead");
  EXPECT_EQ(Outcome(service->MoveDirectory({"d", "d/sub/inner"})),
            "failed to move directory: rename " + r + "/d " + r + "/d/sub/inner: invalid argument");
  // An existing directory at the destination is never replaced, even an empty one.
  fs::create_directories(root / "empty");
  EXPECT_EQ(Outcome(service->Move({"f.txt", "empty"})),
            "failed to move: rename " + r + "/f.txt " + r + "/empty: file exists");
  // A plain rename would replace an empty directory with another directory, so this "file exists"
  // needs a guard beyond the system call's default.
  EXPECT_EQ(Outcome(service->MoveDirectory({"d", "empty"})),
            "failed to move directory: rename " + r + "/d " + r + "/empty: file exists");
  EXPECT_EQ(Outcome(service->MoveFile({"f.txt", "f.txt/x"})),
            "failed to create destination directory: mkdir " + r + "/f.txt: not a directory");
  EXPECT_TRUE(fs::exists(root / "f.txt"));
  EXPECT_EQ(log.Count("moved") + log.Count("file moved") + log.Count("directory moved"), 0u);
}

TEST_F(SandboxTest, MovesRenameAndCreateTheDestinationParent) {
  WriteFile("a.txt", "A");
  WriteFile("b.txt", "B");
  WriteFile("dir/inner.txt", "I");
  auto moved = service->Move({"a.txt", "b.txt"});  // an existing file is replaced
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_EQ(moved->Message, "file moved successfully");
  EXPECT_EQ(ReadFile("b.txt"), "A");
  EXPECT_FALSE(fs::exists(root / "a.txt"));

  auto file = service->MoveFile({"b.txt", "new/parent/b.txt"});
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(file->Message, "file moved successfully");
  EXPECT_EQ(ReadFile("new/parent/b.txt"), "A");

  auto dir = service->MoveDirectory({"dir", "elsewhere/dir2"});
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(dir->Message, "directory moved successfully");
  EXPECT_EQ(ReadFile("elsewhere/dir2/inner.txt"), "I");

  // Onto itself by another spelling: a file stays as it was.
  EXPECT_EQ(Outcome(service->MoveFile({"new/parent/b.txt", "new/./parent/b.txt"})), "<ok>");
  // Renaming a file to itself leaves it in place; a copy followed by a delete of the source would
  // have lost it here.
  EXPECT_EQ(ReadFile("new/parent/b.txt"), "A");

  auto events = log.Events("moved");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("source").as_string(), (root / "a.txt").string());
  EXPECT_EQ(events[0].at("destination").as_string(), (root / "b.txt").string());
  // Two, since the move of b.txt onto itself succeeded and is logged like the first one.
  EXPECT_EQ(log.Count("file moved"), 2u);
  auto dirEvents = log.Events("directory moved");
  ASSERT_EQ(dirEvents.size(), 1u);
  EXPECT_EQ(dirEvents[0].at("destination").as_string(), (root / "elsewhere/dir2").string());
}

}  // namespace
}  // namespace harborvault
