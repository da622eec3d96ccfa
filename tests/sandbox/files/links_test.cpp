// Symbolic links inside the sandbox: operations that follow a link only do so while it stays
// inside; operations on the entry itself act on the link, never on what it points to.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "sandbox/files/support.hpp"

namespace harborvault {
namespace {

using testutil::Outcome;
using testutil::SandboxTest;
namespace fs = std::filesystem;

// Every case runs with both resolvers: the kernel's openat2 and the O_NOFOLLOW walk keep the
// same rules.
class LinkTest : public SandboxTest, public ::testing::WithParamInterface<sandbox::Resolver> {
 protected:
  // The base fixture is built first, so tmp, root and log are ready when this runs. The service is
  // then set to one made for the resolver under test. A constructor cannot return early as the
  // ASSERT macros do, so a failed setup throws, which gtest reports as a failure.
  LinkTest() : outside(tmp.path() / "outside") {
    auto made = sandbox::NewService(root.string(), log.logger, GetParam());
    if (!made.ok()) throw std::runtime_error(made.error().message());
    service = made.value();
    fs::create_directories(outside / "dir");
    std::ofstream(outside / "secret.txt") << "secret";
    std::ofstream(outside / "dir/inner.txt") << "inner";
    fs::create_symlink(outside / "secret.txt", root / "out-file");
    fs::create_directory_symlink(outside / "dir", root / "out-dir");
    WriteFile("real/a.txt", "inside");
    // Relative targets are read from the directory that holds the link, so this one means
    // real/a.txt under the root. create_symlink does not look at its target, which is why the
    // dangling link can be made as well.
    fs::create_symlink("real/a.txt", root / "in-file");
    fs::create_directory_symlink("real", root / "in-dir");
    fs::create_symlink("nowhere", root / "dangling");
  }

  // The skip belongs here because GTEST_SKIP returns from the function it stands in, and a skip in
  // SetUp keeps the test body from running. The Walk instance still checks the rules on a kernel
  // without openat2.
  void SetUp() override {
    if (GetParam() == sandbox::Resolver::Openat2 && sandbox::confine::DetectResolver() != sandbox::Resolver::Openat2) {
      GTEST_SKIP() << "openat2 is not available here";
    }
  }

  // Reads past the service, so the answer does not depend on the code under test. A missing file
  // reads as an empty string, so comparing with the original text catches a deletion as well as a
  // change.
  std::string OutsideText(const fs::path& rel) const {
    std::ifstream in(outside / rel);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path outside;
};

TEST_P(LinkTest, FollowingOperationsRefuseALinkLeadingOutside) {
  struct Case {
    const char* what;
    std::function<std::string()> call;
  };
  // The link is placed where each operation has to follow it: as the last part of the path, as in
  // out-file, or as a parent, as in out-dir/new.txt. In the two-path cases the other path is
  // valid, so the refusal can come from the link alone.
  const Case cases[] = {
      {"read_file", [&] { return Outcome(service->ReadFile({"out-file"})); }},
      {"write_file",
       [&] {
         return Outcome(service->WriteFile({"out-file", "x"}));
       }},
      {"create_file",
       [&] {
         return Outcome(service->CreateFile({"out-dir/new.txt", "x"}));
       }},
      {"create_directory", [&] { return Outcome(service->CreateDir({"out-dir/new"})); }},
      {"list_directory", [&] { return Outcome(service->ListDir({"out-dir"})); }},
      {"file_stat", [&] { return Outcome(service->FileStat({"out-file"})); }},
      {"file_exists", [&] { return Outcome(service->FileExists({"out-file"})); }},
      {"copy source",
       [&] {
         return Outcome(service->Copy({"out-file", "copy.txt"}));
       }},
      {"copy destination",
       [&] {
         return Outcome(service->CopyFile({"real/a.txt", "out-file"}));
       }},
      {"copy_directory source",
       [&] {
         return Outcome(service->CopyDirectory({"out-dir", "copy"}));
       }},
      {"move destination",
       [&] {
         return Outcome(service->Move({"real/a.txt", "out-dir/a.txt"}));
       }},
      {"search start",
       [&] {
         // A search follows the link it starts from and so must refuse this one. Links met during
         // the walk are treated differently: they are reported and not entered.
         return Outcome(service->Search({"out-dir", "*"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), "path is outside sandbox directory");
  }
  // The message shows that the call was refused, and these checks show that nothing had happened
  // before the refusal. A write through out-file would have left "x" here, and copy.txt must be
  // missing although its own path lies inside.
  EXPECT_EQ(OutsideText("secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(outside / "dir/new.txt"));
  EXPECT_FALSE(fs::exists(outside / "dir/new"));
  EXPECT_FALSE(fs::exists(outside / "dir/a.txt"));
  EXPECT_FALSE(fs::exists(root / "copy.txt"));
}

TEST_P(LinkTest, LinksThatStayInsideAreFollowed) {
  EXPECT_EQ(service->ReadFile({"in-file"})->Content, "inside");
  // Out of the root and straight back down its own path is inside too.
  fs::create_symlink("../box/real/a.txt", root / "back-in");
  // Read from the root, ".." is its parent and "box" is the root's own name, so the target ends at
  // real/a.txt. What counts is where the link ends, not that it passes above the root on the way.
  EXPECT_EQ(service->ReadFile({"back-in"})->Content, "inside");
  ASSERT_EQ(Outcome(service->WriteFile({"in-dir/b.txt", "via link"})), "<ok>");
  EXPECT_EQ(ReadFile("real/b.txt"), "via link");
  auto stat = service->FileStat({"in-dir"});
  ASSERT_TRUE(stat.ok());
  EXPECT_TRUE(stat->IsDir);
  EXPECT_EQ(stat->Mode.front(), 'd');
  auto listed = service->ListDir({"in-dir"});
  ASSERT_TRUE(listed.ok());
  // The two entries are a.txt from the fixture and b.txt, written through the link a few lines up.
  EXPECT_EQ(listed->Files->size(), 2u);
  EXPECT_TRUE(service->FileExists({"in-file"})->Exists);
  // A dangling link whose target would lie inside gives a plain false, not an error.
  EXPECT_FALSE(service->FileExists({"dangling"})->Exists);
}

TEST_P(LinkTest, DeletingALinkRemovesOnlyTheLink) {
  struct Case {
    const char* what;
    std::function<std::string()> call;
    const char* link;
  };
  // Each case uses up a different link of the fixture, so no case depends on an earlier one.
  // delete_file accepts in-dir, although it points to a directory, because the entry itself is a
  // link.
  const Case cases[] = {
      {"delete of a link to an outside directory", [&] { return Outcome(service->Delete({"out-dir"})); }, "out-dir"},
      {"delete_file of a link to an outside file", [&] { return Outcome(service->DeleteFile({"out-file"})); },
       "out-file"},
      {"delete_file of a link to a directory", [&] { return Outcome(service->DeleteFile({"in-dir"})); }, "in-dir"},
      {"batch_delete of a link", [&] { return Outcome(service->BatchDelete({std::vector<std::string>{"in-file"}})); },
       "in-file"},
      {"delete_file of a dangling link", [&] { return Outcome(service->DeleteFile({"dangling"})); }, "dangling"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), "<ok>");
    // is_symlink looks at the entry itself. fs::exists would follow the link and say false for the
    // dangling one even if it were still there.
    EXPECT_FALSE(fs::is_symlink(root / c.link));
  }
  EXPECT_EQ(OutsideText("secret.txt"), "secret");
  EXPECT_EQ(OutsideText("dir/inner.txt"), "inner");
  EXPECT_EQ(ReadFile("real/a.txt"), "inside");
}

TEST_P(LinkTest, ALinkIsNeitherADirectoryToDeleteNorToMove) {
  // The kind is taken from the link, not from the directory behind it. Following it with recursive
  // set would have emptied real, which the check on real/a.txt rules out.
  EXPECT_EQ(Outcome(service->DeleteDirectory({"in-dir", true})), "path is a file, use delete_file instead");
  EXPECT_EQ(Outcome(service->MoveDirectory({"in-dir", "moved"})), "source is a file, use move_file instead");
  EXPECT_TRUE(fs::exists(root / "real/a.txt"));
  // Moving a link moves the link; its target stays where it is.
  ASSERT_EQ(Outcome(service->MoveFile({"out-file", "moved-link"})), "<ok>");
  // A link that leads outside may be moved, while copying from the same link is refused: a move
  // renames the entry and never needs to open the target.
  EXPECT_TRUE(fs::is_symlink(root / "moved-link"));
  EXPECT_EQ(OutsideText("secret.txt"), "secret");
  ASSERT_EQ(Outcome(service->Move({"out-dir", "moved-dir-link"})), "<ok>");
  EXPECT_TRUE(fs::is_symlink(root / "moved-dir-link"));
  EXPECT_EQ(OutsideText("dir/inner.txt"), "inner");
}

TEST_P(LinkTest, ListingAndSearchDescribeTheLinkItself) {
  auto listed = service->ListDir({"."});
  ASSERT_TRUE(listed.ok());
  bool sawLink = false;
  // The flag turns true when the entry is met; without it the loop would also pass on a listing
  // that lacks out-dir.
  for (const types::FileInfo& f : *listed->Files) {
    if (f.Name == "out-dir") {
      sawLink = true;
      EXPECT_FALSE(f.IsDir);
      EXPECT_EQ(f.Mode.front(), 'L');
    }
  }
  EXPECT_TRUE(sawLink);
  // Neither link to a directory is descended into; a link whose name matches is reported.
  auto found = service->Search({".", "*"});
  ASSERT_TRUE(found.ok());
  std::vector<std::string> paths;
  for (const types::FileInfo& f : *found->Files) paths.push_back(f.Path);
  // The start itself is part of the result, and paths are relative to the root and sorted. The
  // pattern is matched against the name, so "*" also finds real/a.txt. Entering the links would
  // have added in-dir/a.txt and out-dir/inner.txt.
  EXPECT_EQ(paths, (std::vector<std::string>{".", "dangling", "in-dir", "in-file", "out-dir", "out-file", "real",
                                             "real/a.txt"}));
}

TEST_P(LinkTest, CopyDirectoryCopiesInsideFileLinksAndSkipsTheRest) {
  fs::create_directories(root / "tree");
  WriteFile("tree/plain.txt", "plain");
  // The tree holds one link of each kind: to a file inside, to a file outside, to a directory
  // inside and to nothing. Just the first has content that may be copied.
  fs::create_symlink("../real/a.txt", root / "tree/to-file");
  fs::create_symlink(outside / "secret.txt", root / "tree/to-outside");
  fs::create_directory_symlink("../real", root / "tree/to-dir");
  fs::create_symlink("missing", root / "tree/to-nothing");
  auto copied = service->CopyDirectory({"tree", "copy"});
  ASSERT_TRUE(copied.ok()) << copied.error().message();
  EXPECT_EQ(ReadFile("copy/plain.txt"), "plain");
  EXPECT_FALSE(fs::is_symlink(root / "copy/to-file"));  // a file with the target's content
  EXPECT_EQ(ReadFile("copy/to-file"), "inside");
  EXPECT_FALSE(fs::exists(root / "copy/to-outside"));
  EXPECT_FALSE(fs::exists(root / "copy/to-dir"));
  EXPECT_FALSE(fs::exists(root / "copy/to-nothing"));
  auto skipped = log.Events("skipped symbolic link");
  // One warning for each link left out and none for to-file. They come in name order, to-dir,
  // to-nothing, to-outside, and carry the path of the link rather than that of its target.
  ASSERT_EQ(skipped.size(), 3u);
  EXPECT_EQ(skipped[0].at("level").as_string(), "WARN");
  EXPECT_EQ(skipped[0].at("path").as_string(), (root / "tree/to-dir").string());
  EXPECT_EQ(skipped[1].at("path").as_string(), (root / "tree/to-nothing").string());
  EXPECT_EQ(skipped[2].at("path").as_string(), (root / "tree/to-outside").string());
}

TEST_P(LinkTest, ACopyNeverWritesThroughADestinationLinkLeadingOutside) {
  WriteFile("src/dir/new.txt", "would land outside");
  fs::create_directories(root / "dst");
  fs::create_directory_symlink(outside / "dir", root / "dst/dir");
  // The destination exists already, so the copy merges into it and meets dst/dir, a link where it
  // needs a directory. The prefix names the step that was refused: here making the directory,
  // further down opening the file.
  EXPECT_EQ(Outcome(service->CopyDirectory({"src", "dst"})),
            "failed to create destination directory: path is outside sandbox directory");
  EXPECT_FALSE(fs::exists(outside / "dir/new.txt"));

  WriteFile("src2/secret.txt", "overwrite attempt");
  fs::create_directories(root / "dst2");
  fs::create_symlink(outside / "secret.txt", root / "dst2/secret.txt");
  EXPECT_EQ(Outcome(service->CopyDirectory({"src2", "dst2"})),
            "failed to create destination file: path is outside sandbox directory");
  EXPECT_EQ(OutsideText("secret.txt"), "secret");

  // A destination link that stays inside is written through.
  WriteFile("src3/a.txt", "replaced");
  fs::create_directories(root / "dst3");
  fs::create_symlink("../real/a.txt", root / "dst3/a.txt");
  ASSERT_EQ(Outcome(service->CopyDirectory({"src3", "dst3"})), "<ok>");
  // The target itself is read here: its "inside" from the fixture has become "replaced", so the
  // copy went through the link.
  EXPECT_EQ(ReadFile("real/a.txt"), "replaced");
}

// Runs each TEST_P above twice, once per resolver.
INSTANTIATE_TEST_SUITE_P(BothResolvers, LinkTest,
                         ::testing::Values(sandbox::Resolver::Openat2, sandbox::Resolver::Walk),
                         [](const ::testing::TestParamInfo<sandbox::Resolver>& info) {
                           // The text becomes part of the test name, so it must differ between the
                           // resolvers and hold just letters, digits and underscores.
                           return std::string(sandbox::confine::ResolverName(info.param));
                         });

}  // namespace
}  // namespace harborvault
