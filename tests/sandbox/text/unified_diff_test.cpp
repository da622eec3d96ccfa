// The unified diff edit_file answers with, held against the real tools: GNU `diff -u` must write
// the same text for the same two files, and `patch` must turn the old file into the new one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox/text/edit.hpp"
#include "sandbox/text/unified_diff.hpp"
#include "testutil/testutil.hpp"

extern char** environ;

namespace harborvault::sandbox::text {
namespace {

namespace fs = std::filesystem;

void writeBytes(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program with its standard output in outPath; its exit status, or -1.
int run(std::vector<std::string> args, const fs::path& outPath) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class DiffTest : public ::testing::Test {
 protected:
  // What `diff -u` writes for the two texts, labelled as ours are.
  std::string gnuDiff(std::string_view before, std::string_view after) {
    writeBytes(dir.path() / "old", before);
    writeBytes(dir.path() / "new", after);
    int rc = run({"diff", "-u", "--label", "a/f.txt", "--label", "b/f.txt", (dir.path() / "old").string(),
                  (dir.path() / "new").string()},
                 dir.path() / "gnu.diff");
    EXPECT_TRUE(rc == 0 || rc == 1) << "diff exited with " << rc;
    return readBytes(dir.path() / "gnu.diff");
  }

  // What `patch` makes of before with our diff, refusing any fuzz or offset.
  std::string patched(std::string_view before, std::string_view diff) {
    fs::create_directories(dir.path() / "tree");
    writeBytes(dir.path() / "tree/f.txt", before);
    writeBytes(dir.path() / "ours.diff", diff);
    int rc = run({"patch", "-d", (dir.path() / "tree").string(), "-p1", "-F0", "--quiet", "--no-backup-if-mismatch",
                  "-i", (dir.path() / "ours.diff").string()},
                 dir.path() / "patch.out");
    EXPECT_EQ(rc, 0) << readBytes(dir.path() / "patch.out") << "\n" << diff;
    return readBytes(dir.path() / "tree/f.txt");
  }

  testutil::TempDir dir;
};

std::string numbered(int from, int to, std::string_view prefix = "line ") {
  std::string out;
  for (int i = from; i <= to; ++i) out += std::string(prefix) + std::to_string(i) + "\n";
  return out;
}

TEST_F(DiffTest, MatchesDiffDashUAndPatchBringsTheNewTextBack) {
  const std::string twenty = numbered(1, 20);
  struct Case {
    const char* name;
    std::string before, after;
  };
  const Case cases[] = {
      {"one line in the middle", twenty, numbered(1, 9) + "changed\n" + numbered(11, 20)},
      {"first line", twenty, "changed\n" + numbered(2, 20)},
      {"last line", twenty, numbered(1, 19) + "changed\n"},
      {"lines inserted", twenty, numbered(1, 10) + "new a\nnew b\n" + numbered(11, 20)},
      {"lines removed", twenty, numbered(1, 8) + numbered(12, 20)},
      {"two changes close together: one hunk", twenty,
       numbered(1, 4) + "x\n" + numbered(6, 11) + "y\n" + numbered(13, 20)},
      {"two changes far apart: two hunks", twenty, numbered(1, 2) + "x\n" + numbered(4, 16) + "y\n" + numbered(18, 20)},
      {"into an empty file", "", "a\nb\n"},
      {"everything removed", "a\nb\n", ""},
      {"short file", "a\nb\nc\n", "a\nB\nc\n"},
      {"no final newline on either side", "a\nb\nc", "a\nb\nC"},
      {"no final newline, change far from it", numbered(1, 10) + "end", "changed\n" + numbered(2, 10) + "end"},
      {"no final newline, change next to it", numbered(1, 10) + "end", numbered(1, 9) + "ten\nend"},
      {"final newline added", "a\nb", "a\nb\n"},
      {"final newline removed", "a\nb\n", "a\nb"},
      {"line appended after one without newline", "a\nb", "a\nb\nc"},
      {"CRLF lines", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\n"},
      {"inside one line", "alpha beta gamma\n", "alpha BETA gamma\n"},
      {"a line split in two", "one two\nthree\n", "one\ntwo\nthree\n"},
      {"blank lines", "\n\n\n\n", "\n\nx\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ours = UnifiedDiff(c.before, c.after, ChangesBetween(c.before, c.after), "f.txt");
    EXPECT_EQ(ours, gnuDiff(c.before, c.after));
    EXPECT_EQ(patched(c.before, ours), c.after);
  }
}

TEST_F(DiffTest, EqualTextsGiveNoDiff) {
  EXPECT_EQ(UnifiedDiff("a\n", "a\n", ChangesBetween("a\n", "a\n"), "f.txt"), "");
  // A change that puts back the same bytes (one edit undone by the next) shows nothing either.
  EXPECT_EQ(UnifiedDiff("a\nb\n", "a\nb\n", {TextChange{2, 3, 2, 3}}, "f.txt"), "");
}

// Edits spread over a text, reported as their own changes: each place gets its own hunk, with
// no work between them, and the result is still what diff -u writes.
TEST_F(DiffTest, SeveralEditsOfOneTextGiveTheirOwnHunks) {
  const std::string before = numbered(1, 200);
  std::vector<types::FileEdit> edits = {
      {"line 5\n", "five\n", false},
      {"line 100\nline 101\n", "", false},
      {"line 199\n", "line 199\nadded\n", false},
      {"line 7\n", "seven\n", false},
  };
  Result<EditedText> edited = ApplyEdits(before, edits, 1 << 20);
  ASSERT_TRUE(edited.ok()) << edited.error().message();
  EXPECT_EQ(edited->changes.size(), 4u);
  std::string ours = UnifiedDiff(before, edited->text, edited->changes, "f.txt");
  EXPECT_EQ(ours, gnuDiff(before, edited->text));
  EXPECT_EQ(patched(before, ours), edited->text);
}

// Random texts and random replacements (some of them spanning lines, some at the ends, some
// replacing a line feed): patch always gets the new text back.
TEST_F(DiffTest, RandomEditsRoundTripThroughPatch) {
  std::mt19937 rng(20261216);
  const char* words[] = {"a", "b", "c", "\n", "\n", "xy", " ", "\r\n"};
  auto randomText = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += words[rng() % std::size(words)];
    return s;
  };
  for (int round = 0; round < 40; ++round) {
    std::string before = randomText(static_cast<int>(rng() % 60));
    std::string after = before;
    std::vector<TextChange> changes;
    // Up to three replacements at increasing places, tracked as changes of their own.
    std::size_t cursorOld = 0, shift = 0;
    for (int k = 0; k < 3 && cursorOld <= before.size(); ++k) {
      std::size_t begin = cursorOld + rng() % (before.size() - cursorOld + 1);
      std::size_t end = begin + rng() % (before.size() - begin + 1) / 2;
      std::string put = randomText(static_cast<int>(rng() % 4));
      after.replace(begin + shift, end - begin, put);
      changes.push_back({begin, end, begin + shift, begin + shift + put.size()});
      shift += put.size();
      shift -= end - begin;
      cursorOld = end + 1;  // the next change leaves at least one shared byte between
    }
    SCOPED_TRACE(testing::Message() << "round " << round << " before " << testing::PrintToString(before) << " after "
                                    << testing::PrintToString(after));
    std::string ours = UnifiedDiff(before, after, changes, "f.txt");
    if (before == after) {
      EXPECT_EQ(ours, "");
      continue;
    }
    EXPECT_EQ(patched(before, ours), after);
  }
}

}  // namespace
}  // namespace harborvault::sandbox::text
