// edit_file on real files in a temporary sandbox: what the edits do to the text, what a refused
// edit leaves behind (nothing), and how the file is written (mode, owner, hard links, links).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "sandbox/files/support.hpp"

namespace harborvault {
namespace {

using testutil::Outcome;
using testutil::SandboxTest;
using types::EditFileRequest;
using types::FileEdit;
namespace fs = std::filesystem;

// The names in a directory, for "nothing was left beside the file".
std::set<std::string> names(const fs::path& dir) {
  // The set sorts the names, so comparisons don't depend on the order the directory is read in.
  // Subdirectories are not entered, and a directory that does not exist throws.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Tells whether a path still leads to the same file: writing in place keeps the inode number,
// renaming a new file over the name changes it. stat follows links, so for a symlink this is the
// number of its target.
ino_t inode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

class EditFileTest : public SandboxTest {};

TEST_F(EditFileTest, EditsApplyInOrderOrNotAtAll) {
  const std::string code = "int main() {\n  int x = 1;\n  return x;\n}\n";
  // Rows for refused edits stop after err. Their after and replacements are then empty and 0, and
  // the loop does not look at them.
  struct Case {
    const char* name;
    std::string before;
    std::vector<FileEdit> edits;
    const char* err;  // nullptr: the edit succeeds
    std::string after;
    std::int64_t replacements;
  };
  const Case cases[] = {
      {"unique text",
       code,
       {{"int x = 1;", "int x = 2;", false}},
       nullptr,
       "int main() {\n  int x = 2;\n  return x;\n}\n",
       1},
      {"several lines at once",
       code,
       {{"  int x = 1;\n  return x;\n", "  return 0;\n", false}},
       nullptr,
       "int main() {\n  return 0;\n}\n",
       1},
      {"a later edit sees an earlier one",
       code,
       {{"int x = 1;", "int y = 1;", false}, {"int y = 1;\n  return x;", "int y = 1;\n  return y;", false}},
       nullptr,
       "int main() {\n  int y = 1;\n  return y;\n}\n",
       2},
      {"replace_all", "a-b-a-b-a\n", {{"a", "c", true}}, nullptr, "c-b-c-b-c\n", 3},
      {"replace_all of text that occurs once", "a-b\n", {{"b", "d", true}}, nullptr, "a-d\n", 1},
      {"empty new_text deletes", "keep\ndrop\nkeep too\n", {{"drop\n", "", false}}, nullptr, "keep\nkeep too\n", 1},
      {"no final newline", "one\ntwo", {{"two", "2", false}}, nullptr, "one\n2", 1},
      {"\\n edit in a CRLF file keeps CRLF",
       "one\r\ntwo\r\nthree\r\n",
       {{"one\ntwo\n", "1\n2\n2b\n", false}},
       nullptr,
       "1\r\n2\r\n2b\r\nthree\r\n",
       1},
      {"new lines in a CRLF file get CRLF",
       "one\r\ntwo\r\n",
       {{"two", "two\nmore", false}},
       nullptr,
       "one\r\ntwo\r\nmore\r\n",
       1},
      {"CRLF edit in a CRLF file", "a\r\nb\r\n", {{"a\r\nb", "a\r\nB", false}}, nullptr, "a\r\nB\r\n", 1},
      {"LF stretch of a mixed file", "a\r\nb\nc\n", {{"b\nc", "B\nC", false}}, nullptr, "a\r\nB\nC\n", 1},

      {"not found, with the hint",
       code,
       {{"int x = 1;\n    return x;", "", false}},
       "edit 1: old_text not found; line 2 matches its first line when leading and trailing whitespace is ignored"},
      {"not found, nothing like it", code, {{"float z", "double z", false}}, "edit 1: old_text not found"},
      {"not found after an earlier edit took it",
       code,
       {{"x = 1", "x = 2", false}, {"x = 1", "x = 3", false}},
       "edit 2: old_text not found"},
      {"several matches",
       "x\ny\nx\nz\nx\n",
       {{"y", "Y", false}, {"x", "X", false}},
       "edit 2: old_text found 3 times (lines 1, 3, 5); add surrounding lines to make it unique, or set replace_all"},
      {"many matches: ten lines named",
       std::string(12, '\n'),
       {{"\n", "-\n", false}},
       "edit 1: old_text found 12 times (lines 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, ...); add surrounding lines to make "
       "it unique, or set replace_all"},
      {"replace_all still needs one", "abc\n", {{"d", "e", true}}, "edit 1: old_text not found"},
      {"empty old_text", code, {{"x", "y", true}, {"", "z", false}}, "edit 2: old_text is empty"},
      {"new_text equal to old_text",
       code,
       {{"return x;", "return x;", false}},
       "edit 1: new_text is the same as old_text"},
      {"no edits", code, {}, "edits list cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing, so a leftover from one cannot show up in the next. This
    // removes root itself, and the same service has to work on the tree that WriteFile builds
    // again.
    fs::remove_all(root);
    WriteFile("src/main.c", c.before);
    auto got = service->EditFile(EditFileRequest{"src/main.c", c.edits, false});
    if (c.err) {
      EXPECT_EQ(Outcome(got), c.err);
      EXPECT_EQ(ReadFile("src/main.c"), c.before);  // byte for byte
    } else {
      // A failed ASSERT ends the whole test, not just this case; the checks below read the value,
      // which is there only on success.
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(ReadFile("src/main.c"), c.after);
      EXPECT_EQ(got->Replacements, c.replacements);
      // rfind with position 0 tries the match at the start only, so a result of 0 means "begins
      // with" and a header further down would not count.
      EXPECT_EQ(got->Diff.rfind("--- a/src/main.c\n+++ b/src/main.c\n@@ ", 0), 0u) << got->Diff;
    }
    // Checked after refusals as well as successes.
    EXPECT_EQ(names(root / "src"), std::set<std::string>{"main.c"});  // no temporary file left
  }
}

TEST_F(EditFileTest, TheDiffNamesThePathAsAskedAndDryRunWritesNothing) {
  const std::string before = "a\nb\nc\nd\ne\nf\ng\nh\n";
  WriteFile("docs/notes.txt", before);
  const std::vector<FileEdit> edits = {{"e\n", "E\nE2\n", false}};
  const std::string diff =
      "--- a/docs/notes.txt\n+++ b/docs/notes.txt\n@@ -2,7 +2,8 @@\n b\n c\n d\n-e\n+E\n+E2\n f\n g\n h\n";

  // The leading space, the leading slash and the "." step all drop out: the path is taken from
  // root, and the diff header is the same as for the plain path below.
  auto dry = service->EditFile(EditFileRequest{" /docs/./notes.txt", edits, true});
  ASSERT_TRUE(dry.ok()) << dry.error().message();
  EXPECT_EQ(dry->Diff, diff);
  EXPECT_EQ(dry->Replacements, 1);
  EXPECT_EQ(ReadFile("docs/notes.txt"), before);
  // A dry run leaves no log entry either, so the single event counted below comes from the real
  // edit.
  EXPECT_EQ(log.Count("file edited"), 0u);

  auto real = service->EditFile(EditFileRequest{"docs/notes.txt", edits, false});
  ASSERT_TRUE(real.ok()) << real.error().message();
  EXPECT_EQ(real->Diff, diff);
  EXPECT_EQ(ReadFile("docs/notes.txt"), "a\nb\nc\nd\nE\nE2\nf\ng\nh\n");
  auto events = log.Events("file edited");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("path").as_string(), (root / "docs/notes.txt").string());
  EXPECT_EQ(events[0].at("replacements").as_int64(), 1);
}

TEST_F(EditFileTest, WhatCannotBeEditedIsRefusedInWords) {
  WriteFile("dir/a.txt", "a");
  // Nobody has this pipe open for writing. A plain blocking open for reading would wait for a
  // writer forever, so the refusal also shows that the edit does not hang on it.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  const std::vector<FileEdit> edit = {{"a", "b", false}};
  struct Case {
    const char* path;
    std::string err;
  };
  // The expected texts are built at run time because the messages quote the full path under root.
  // The last row uses a regular file as if it were a directory.
  const Case cases[] = {
      {"missing.txt", "file not found"},
      {"dir", "failed to edit file: read " + (root / "dir").string() + ": is a directory"},
      {".", "failed to edit file: read " + root.string() + ": is a directory"},
      {"pipe", "failed to edit file: " + (root / "pipe").string() + " is not a regular file"},
      {"", "invalid path"},
      {"../outside.txt", "path is outside sandbox directory"},
      {"dir/a.txt/more", "failed to edit file: open " + (root / "dir/a.txt/more").string() + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Outcome(service->EditFile(EditFileRequest{c.path, edit, false})), c.err);
  }
  // The one regular file here contains the "a" that the edit looks for, so a call that wrongly
  // reached it would have changed it.
  EXPECT_EQ(ReadFile("dir/a.txt"), "a");
}

TEST_F(EditFileTest, TheFileAndTheResultStayWithinTheReadLimit) {
  service->SetLimits({.MaxReadBytes = 64});
  // 63 characters and the newline make exactly 64 bytes, which is still allowed; the next file has
  // 65.
  WriteFile("at-limit.txt", std::string(63, 'x') + "\n");
  WriteFile("over-limit.txt", std::string(64, 'x') + "\n");
  // Old and new text have the same length, so the result is again 64 bytes. The "\n" in old_text
  // makes the match unique among all the x's. The last edit in this test needs the "yy" written
  // here.
  EXPECT_EQ(Outcome(service->EditFile(EditFileRequest{"at-limit.txt", {{"xx\n", "yy\n", false}}, false})), "<ok>");
  EXPECT_EQ(Outcome(service->EditFile(EditFileRequest{"over-limit.txt", {{"xx\n", "yy\n", false}}, false})),
            "failed to edit file: file is 65 bytes, over the read limit of 64 bytes; the server's -max-read-bytes "
            "option sets the limit");
  // Growing past the limit is refused too, and the file stays as it was.
  EXPECT_EQ(Outcome(service->EditFile(EditFileRequest{"at-limit.txt", {{"yy", "yyy", false}}, false})),
            "edit 1: the edited text would pass the read limit of 64 bytes");
  // The refused edit would have made 65 bytes. What remains is the result of the first edit: 61
  // x's, "yy" and the newline.
  EXPECT_EQ(ReadFile("at-limit.txt"), std::string(61, 'x') + "yy\n");
}

TEST_F(EditFileTest, TheFileIsReplacedWithItsModeAndOwner) {
  // With a fixed umask the mode check does not depend on the environment. A file created with the
  // usual 0666 would end up as 0644 here, so 0750 has to be carried over from the old file.
  testutil::UmaskGuard umask(022);
  WriteFile("run.sh", "echo one\n");
  fs::permissions(root / "run.sh", fs::perms(0750));
  // Giving a file to another user takes root, so the owner is checked only then. The user and
  // group numbers differ so that swapping them would be noticed.
  const bool root_user = ::geteuid() == 0;
  if (root_user) {
    ASSERT_EQ(::chown((root / "run.sh").c_str(), 4321, 4322), 0);
  }
  // Has to be read before the edit, since afterwards the name may lead to another file.
  const ino_t before = inode(root / "run.sh");

  ASSERT_EQ(Outcome(service->EditFile(EditFileRequest{"run.sh", {{"one", "two", false}}, false})), "<ok>");
  EXPECT_EQ(ReadFile("run.sh"), "echo two\n");
  EXPECT_EQ(testutil::ModeBits(root / "run.sh"), 0750u);
  // A new file renamed over the old one: a reader holding the old file never sees half an edit.
  EXPECT_NE(inode(root / "run.sh"), before);
  if (root_user) {
    struct stat st {};
    ASSERT_EQ(::stat((root / "run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  EXPECT_EQ(names(root), std::set<std::string>{"run.sh"});
}

TEST_F(EditFileTest, AFileWithSeveralHardLinksIsRewrittenWhereItIs) {
  // The new text is shorter on purpose, 12 bytes instead of 30. Written over the old bytes without
  // cutting the file, it would leave the old tail behind.
  WriteFile("a.txt", "shared text that gets shorter\n");
  fs::create_hard_link(root / "a.txt", root / "b.txt");
  const ino_t before = inode(root / "a.txt");
  ASSERT_EQ(Outcome(service->EditFile(EditFileRequest{"a.txt", {{" that gets shorter", "", false}}, false})), "<ok>");
  EXPECT_EQ(ReadFile("a.txt"), "shared text\n");
  EXPECT_EQ(ReadFile("b.txt"), "shared text\n");
  // A rename would give a.txt a new inode and leave b.txt with the old text. Both names must keep
  // the one they shared.
  EXPECT_EQ(inode(root / "a.txt"), before);
  EXPECT_EQ(inode(root / "b.txt"), before);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(names(root), (std::set<std::string>{"a.txt", "b.txt"}));
}

// Both resolvers keep the same link rules for edits as for every other file tool.
class EditLinkTest : public SandboxTest, public ::testing::WithParamInterface<sandbox::Resolver> {
 protected:
  EditLinkTest() : outside(tmp.path() / "outside") {
    // Takes the place of the fixture's service so that the tests run with the resolver given as
    // parameter. A constructor cannot use ASSERT, which returns from the function, so a failure is
    // thrown.
    auto made = sandbox::NewService(root.string(), log.logger, GetParam());
    if (!made.ok()) throw std::runtime_error(made.error().message());
    service = made.value();
    fs::create_directories(outside);
    std::ofstream(outside / "secret.txt") << "secret\n";
    fs::create_symlink(outside / "secret.txt", root / "out-file");
    fs::create_directory_symlink(outside, root / "out-dir");
  }

  void SetUp() override {
    // Only the Openat2 runs are skipped where the system lacks it; the Walk runs go ahead
    // everywhere. The constructor has already made the service by this point.
    if (GetParam() == sandbox::Resolver::Openat2 && sandbox::confine::DetectResolver() != sandbox::Resolver::Openat2) {
      GTEST_SKIP() << "openat2 is not available here";
    }
  }

  fs::path outside;
};

TEST_P(EditLinkTest, ALinkInsideIsEditedAtItsTarget) {
  WriteFile("real/a.txt", "value = 1\n");
  fs::create_symlink("real/a.txt", root / "in-file");
  // A link whose relative target climbs out of a directory reached through another link.
  WriteFile("other/b.txt", "value = 1\n");
  fs::create_directory_symlink("real", root / "in-dir");
  // in-dir/up goes through in-dir to real, then from real up and over to other/b.txt, which is
  // still inside root.
  fs::create_symlink("../other/b.txt", root / "real/up");

  auto got = service->EditFile(EditFileRequest{"in-file", {{"1", "2", false}}, false});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Diff.rfind("--- a/in-file\n+++ b/in-file\n", 0), 0u) << got->Diff;
  // Renaming a new file over the link's own name would have turned the link into a regular file
  // and left real/a.txt unchanged.
  EXPECT_TRUE(fs::is_symlink(root / "in-file"));
  EXPECT_EQ(ReadFile("real/a.txt"), "value = 2\n");

  ASSERT_EQ(Outcome(service->EditFile(EditFileRequest{"in-dir/up", {{"1", "3", false}}, false})), "<ok>");
  EXPECT_TRUE(fs::is_symlink(root / "real/up"));
  EXPECT_EQ(ReadFile("other/b.txt"), "value = 3\n");
  // The directories of the targets hold no temporary file, and the link "up" is still there.
  EXPECT_EQ(names(root / "real"), (std::set<std::string>{"a.txt", "up"}));
  EXPECT_EQ(names(root / "other"), std::set<std::string>{"b.txt"});
}

TEST_P(EditLinkTest, APathThroughALinkOutOfTheSandboxIsRefused) {
  // One path is itself a link to a file outside, the other passes through a linked directory on
  // its way.
  for (const char* path : {"out-file", "out-dir/secret.txt"}) {
    SCOPED_TRACE(path);
    // A dry run is refused too: it writes nothing, but its diff would show the text of the outside
    // file.
    for (bool dryRun : {false, true}) {
      EXPECT_EQ(Outcome(service->EditFile(EditFileRequest{path, {{"secret", "stolen", false}}, dryRun})),
                "path is outside sandbox directory");
    }
  }
  std::ifstream in(outside / "secret.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret\n");
  EXPECT_EQ(names(outside), std::set<std::string>{"secret.txt"});
}

INSTANTIATE_TEST_SUITE_P(BothResolvers, EditLinkTest,
                         ::testing::Values(sandbox::Resolver::Openat2, sandbox::Resolver::Walk),
                         [](const ::testing::TestParamInfo<sandbox::Resolver>& info) {
                           // The resolver's name becomes the last part of the test name, so it has
                           // to differ for each resolver and consist of letters, digits and
                           // underscores.
                           return std::string(sandbox::confine::ResolverName(info.param));
                         });

}  // namespace
}  // namespace harborvault
