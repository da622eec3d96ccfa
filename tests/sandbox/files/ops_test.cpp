/*
 * Runs the sandbox file service against a real temporary directory and checks three things: the
 * exact message, what is left on disk and what was logged. Outcome turns a result into one string,
 * "<ok>" or the error text, so refusals can be kept in tables of a call and the text it must give.
 * Cases of one table run in order on the same root, so they must not disturb each other. Disk
 * state is mostly prepared and read directly, so one operation does not vouch for another. The
 * last tests cover deep trees, the mode text and racing threads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "sandbox/constants.hpp"
#include "sandbox/files/common.hpp"
#include "sandbox/files/support.hpp"

namespace harborvault {
namespace {

using testutil::ModeBits;
using testutil::Outcome;
using testutil::SandboxTest;
using testutil::UmaskGuard;
namespace fs = std::filesystem;
using namespace sandbox;

// The order matters: is_empty throws for a missing path, and for a plain file it would report a
// size of zero as empty.
bool IsEmptyDir(const fs::path& p) { return fs::is_directory(p) && fs::is_empty(p); }

TEST_F(SandboxTest, RequestChecksRefuseBeforeAnythingIsTouched) {
  // One byte over the limit, so 4097 bytes where 4096 are allowed.
  const std::string longPath(kMaxPathLength + 1, 'a');
  struct Case {
    const char* what;
    std::function<std::string()> call;
    const char* want;
  };
  // The wording for a missing path differs by operation: "invalid path", "path is required", or a
  // text that names source and destination. Callers see these texts, so each one is fixed here.
  const Case cases[] = {
      {"create_file empty",
       [&] {
         return Outcome(service->CreateFile({"", "x"}));
       },
       "invalid path"},
      {"create_file 4097",
       [&] {
         return Outcome(service->CreateFile({longPath, "x"}));
       },
       "path length exceeds maximum allowed length of 4096"},
      {"write_file empty",
       [&] {
         return Outcome(service->WriteFile({"", "x"}));
       },
       "invalid path"},
      {"write_file 4097",
       [&] {
         return Outcome(service->WriteFile({longPath, "x"}));
       },
       "path length exceeds maximum allowed length of 4096"},
      {"create_directory", [&] { return Outcome(service->CreateDir({""})); }, "invalid path"},
      {"read_file", [&] { return Outcome(service->ReadFile({""})); }, "invalid path"},
      {"delete", [&] { return Outcome(service->Delete({""})); }, "invalid path"},
      {"list_directory", [&] { return Outcome(service->ListDir({""})); }, "invalid path"},
      {"file_stat", [&] { return Outcome(service->FileStat({""})); }, "invalid path"},
      {"file_exists", [&] { return Outcome(service->FileExists({""})); }, "invalid path"},
      {"delete_file", [&] { return Outcome(service->DeleteFile({""})); }, "path is required"},
      {"delete_directory",
       [&] {
         return Outcome(service->DeleteDirectory({"", true}));
       },
       "path is required"},
      {"copy_file",
       [&] {
         return Outcome(service->CopyFile({"a", ""}));
       },
       "source and destination are required"},
      {"copy_directory",
       [&] {
         return Outcome(service->CopyDirectory({"", "b"}));
       },
       "source and destination are required"},
      {"move_file",
       [&] {
         return Outcome(service->MoveFile({"", "b"}));
       },
       "source and destination are required"},
      {"move_directory",
       [&] {
         return Outcome(service->MoveDirectory({"a", ""}));
       },
       "source and destination are required"},
      {"copy no source",
       [&] {
         return Outcome(service->Copy({"", "b"}));
       },
       "source path cannot be empty"},
      {"copy no destination",
       [&] {
         return Outcome(service->Copy({"a", ""}));
       },
       "destination path cannot be empty"},
      {"move no source",
       [&] {
         return Outcome(service->Move({"", "b"}));
       },
       "source path cannot be empty"},
      {"move no destination",
       [&] {
         return Outcome(service->Move({"a", ""}));
       },
       "destination path cannot be empty"},
      // Identical texts are refused before resolving: '../x' would otherwise be "outside".
      {"copy same text",
       [&] {
         return Outcome(service->Copy({"../x", "../x"}));
       },
       "source and destination cannot be the same"},
      {"move same text",
       [&] {
         return Outcome(service->Move({"../x", "../x"}));
       },
       "source and destination cannot be the same"},
      {"search no path",
       [&] {
         return Outcome(service->Search({"", "*"}));
       },
       "invalid path"},
      {"search no pattern",
       [&] {
         // The path leads outside, yet the pattern is what gets reported: the request is checked
         // before the path is resolved.
         return Outcome(service->Search({"../x", ""}));
       },
       "search pattern cannot be empty"},
      {"batch absent", [&] { return Outcome(service->BatchDelete({std::nullopt})); }, "paths list cannot be empty"},
      {"batch empty", [&] { return Outcome(service->BatchDelete({std::vector<std::string>{}})); },
       "paths list cannot be empty"},
      {"batch 1001", [&] { return Outcome(service->BatchDelete({std::vector<std::string>(1001, "a")})); },
       "batch delete count exceeds maximum allowed count of 1000"},
      {"batch empty second",
       [&] {
         // Indexes count from zero, so the empty second entry is number 1.
         return Outcome(service->BatchDelete({std::vector<std::string>{"a", "", "b"}}));
       },
       "path at index 1 cannot be empty"},
      {"batch long first",
       [&] {
         // Both entries are bad in different ways. Entries are checked in request order, so the
         // long one at index 0 is reported and the empty one at index 1 is not reached.
         return Outcome(service->BatchDelete({std::vector<std::string>{longPath, ""}}));
       },
       "path at index 0 exceeds maximum allowed length of 4096"},
      {"outside", [&] { return Outcome(service->ReadFile({"../x"})); }, "path is outside sandbox directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.want);
  }
  // The root started empty and the cases share it, so one stray file or parent directory from any
  // of the create and write calls would show here.
  EXPECT_TRUE(IsEmptyDir(root));
}

TEST_F(SandboxTest, LimitsAllowTheirExactValue) {
  const std::string exact(kMaxPathLength, 'a');
  // The check is called directly because a full create would also depend on the file system, which
  // commonly refuses a single name this long.
  EXPECT_TRUE(service->validateCreateFileRequest({exact, ""}).ok());
  EXPECT_TRUE(service->validateWriteFileRequest({exact, ""}).ok());
  // 4096 bytes pass the check; the file system may still refuse a name that long.
  EXPECT_NE(Outcome(service->CreateFile({exact, "x"})), "path length exceeds maximum allowed length of 4096");

  // One 100 MiB buffer, moved between the requests rather than copied.
  WriteFileRequest write{"a", std::string()};
  // Room for one byte over the limit is reserved up front, so the push_back below does not make
  // the string grow into a second buffer and copy 100 MiB.
  write.Content.reserve(kMaxContentSize + 1);
  write.Content.resize(kMaxContentSize, 'x');
  EXPECT_TRUE(service->validateWriteFileRequest(write).ok());
  // The limit is 100 * 1024 * 1024 = 104857600 bytes. Exactly that passed the check above; this
  // byte makes it 104857601.
  write.Content.push_back('x');
  EXPECT_EQ(Outcome(service->WriteFile(write)), "content size exceeds maximum allowed size of 104857600 bytes");
  // The buffer now belongs to create, so write must not be used from here on.
  CreateFileRequest create{"a", std::move(write.Content)};
  EXPECT_EQ(Outcome(service->CreateFile(create)), "content size exceeds maximum allowed size of 104857600 bytes");
  EXPECT_FALSE(fs::exists(root / "a"));

  std::vector<std::string> batch(kMaxBatchSize, "gone");
  // A batch of exactly 1000 passes, and the same name repeated is no reason to refuse it.
  EXPECT_TRUE(service->validateBatchDeleteRequest({batch}).ok());
}

TEST_F(SandboxTest, CreateFileMakesParentsAndReplacesContent) {
  // With a umask of 0 the mode bits on disk are the ones the service asked for. Under the common
  // 022 the 0666 below would show as 0644 and look the same as a file from write_file.
  UmaskGuard umask(0);
  auto made = service->CreateFile({"docs/notes/a.txt", "first version"});
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_TRUE(made->Success);
  EXPECT_EQ(made->Message, "file created successfully");
  EXPECT_EQ(ReadFile("docs/notes/a.txt"), "first version");
  EXPECT_EQ(ModeBits(root / "docs/notes/a.txt"), 0666u);
  EXPECT_EQ(ModeBits(root / "docs"), 0755u);

  // Over an existing file: the old content is gone, also when the new one is empty.
  ASSERT_TRUE(service->CreateFile({"docs/notes/a.txt", "v2"}).ok());
  EXPECT_EQ(ReadFile("docs/notes/a.txt"), "v2");
  ASSERT_TRUE(service->CreateFile({"docs/notes/a.txt", ""}).ok());
  EXPECT_TRUE(fs::exists(root / "docs/notes/a.txt"));
  EXPECT_EQ(fs::file_size(root / "docs/notes/a.txt"), 0u);

  auto events = log.Events("file created");
  // Replacing a file is logged just like creating one, so the three calls give three events.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].at("level").as_string(), "INFO");
  EXPECT_EQ(events[0].at("path").as_string(), (root / "docs/notes/a.txt").string());
}

TEST_F(SandboxTest, CreateAndWriteFailuresNameTheirStep) {
  WriteFile("f.txt", "x");
  fs::create_directories(root / "d");
  const std::string r = root.string();
  struct Case {
    const char* what;
    std::function<std::string()> call;
    std::string want;
  };
  // The blockers are f.txt, a file where a directory is needed, and d, a directory where a file is
  // needed. Each text gives the step, the system call, the full path and the reason.
  const Case cases[] = {
      {"create onto directory",
       [&] {
         return Outcome(service->CreateFile({"d", "x"}));
       },
       "failed to create file: open " + r + "/d: is a directory"},
      {"create under a file",
       [&] {
         // The message names f.txt, the ancestor that blocks the way, and not the path that was
         // asked for.
         return Outcome(service->CreateFile({"f.txt/x", "x"}));
       },
       "failed to create parent directory: mkdir " + r + "/f.txt: not a directory"},
      {"write onto directory",
       [&] {
         return Outcome(service->WriteFile({"d", "x"}));
       },
       "failed to write file: open " + r + "/d: is a directory"},
      {"write under a file",
       [&] {
         // Parents are made from the top down, so the failure is reported at f.txt and the deeper
         // f.txt/a is never tried.
         return Outcome(service->WriteFile({"f.txt/a/b", "x"}));
       },
       "failed to create parent directory: mkdir " + r + "/f.txt: not a directory"},
      {"mkdir onto file", [&] { return Outcome(service->CreateDir({"f.txt"})); },
       "failed to create directory: mkdir " + r + "/f.txt: not a directory"},
      {"read missing", [&] { return Outcome(service->ReadFile({"missing.txt"})); }, "file not found"},
      {"read directory", [&] { return Outcome(service->ReadFile({"d"})); },
       "failed to read file: read " + r + "/d: is a directory"},
      {"read under a file", [&] { return Outcome(service->ReadFile({"f.txt/x"})); },
       "failed to read file: open " + r + "/f.txt/x: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.want);
  }
  // The failed calls must not have truncated or replaced the file they ran into.
  EXPECT_EQ(ReadFile("f.txt"), "x");
}

TEST_F(SandboxTest, ReadFileReturnsTheBytesUnchanged) {
  // The length is passed because a string built from the bare literal would end at the NUL. The
  // bytes after it are not valid UTF-8 and include a line ending, so any text conversion would
  // show.
  const std::string bytes("a\0b\xff\xfe\r\n\xe4\xb8\xad", 9);
  WriteFile("bin.dat", bytes);
  auto got = service->ReadFile({"bin.dat"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Content, bytes);

  WriteFile("empty", "");
  EXPECT_EQ(service->ReadFile({"empty"})->Content, "");

  // Larger than one read and not a multiple of the probe size.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // i * 7 alone repeats every 256 bytes, so i / 4096 shifts the pattern by one per 4096-byte
  // block. Byte 0 is 0, and byte 4096 is 28672 + 1, which is 1 after the cast. A neighbouring
  // block read twice or left out therefore shows.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  WriteFile("big", big);
  EXPECT_EQ(service->ReadFile({"big"})->Content, big);
  EXPECT_EQ(log.Lines().size(), 0u);  // reading logs nothing
}

TEST_F(SandboxTest, WriteFileCreatesWith0644AndKeepsAnExistingMode) {
  // Without this the 0644 could come from the umask instead of from the mode the service asks for.
  UmaskGuard umask(0);
  auto written = service->WriteFile({"out/new.txt", "hello"});
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(written->Message, "file written successfully");
  EXPECT_EQ(ReadFile("out/new.txt"), "hello");
  EXPECT_EQ(ModeBits(root / "out/new.txt"), 0644u);
  EXPECT_EQ(ModeBits(root / "out"), 0755u);

  fs::permissions(root / "out/new.txt", fs::perms(0600));
  // The new text is shorter on purpose: written over "hello" without truncation, "hi" would read
  // back as "hillo". The mode stays 0600 because 0644 applies just when the file is created.
  ASSERT_TRUE(service->WriteFile({"out/new.txt", "hi"}).ok());
  EXPECT_EQ(ReadFile("out/new.txt"), "hi");  // replaced, not overwritten in place
  EXPECT_EQ(ModeBits(root / "out/new.txt"), 0600u);

  auto events = log.Events("file written");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].at("path").as_string(), (root / "out/new.txt").string());
}

TEST_F(SandboxTest, CreateDirMakesAncestorsAndAcceptsAnExistingDirectory) {
  UmaskGuard umask(0);
  auto made = service->CreateDir({"a/b/c"});
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(made->Message, "directory created successfully");
  EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
  EXPECT_EQ(ModeBits(root / "a/b/c"), 0755u);
  EXPECT_EQ(ModeBits(root / "a"), 0755u);
  // A directory that is already there counts as success and is logged too, hence two events below.
  EXPECT_TRUE(service->CreateDir({"a/b"}).ok());
  auto events = log.Events("directory created");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("path").as_string(), (root / "a/b/c").string());
}

TEST_F(SandboxTest, DeleteOfAMissingPathSucceedsButDeleteFileDoesNot) {
  // Delete asks for the path to be gone, so a missing one is a success. The two calls further down
  // insist on a kind of entry and need something to look at.
  auto deleted = service->Delete({"missing.txt"});
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_EQ(deleted->Message, "file deleted successfully");
  EXPECT_EQ(Outcome(service->DeleteFile({"missing.txt"})), "file not found");
  EXPECT_EQ(Outcome(service->DeleteDirectory({"missing", true})), "file not found");
  // Missing parents count as gone too. A parent that is a plain file is an error instead, as the
  // batch test with f.txt/x shows.
  EXPECT_EQ(Outcome(service->Delete({"missing/deeper/x"})), "<ok>");
}

TEST_F(SandboxTest, DeleteRemovesWholeTrees) {
  WriteFile("tree/a/b/c.txt", "x");
  WriteFile("tree/top.txt", "y");
  fs::create_directories(root / "tree/empty");
  ASSERT_EQ(Outcome(service->Delete({"tree"})), "<ok>");
  EXPECT_FALSE(fs::exists(root / "tree"));
  auto events = log.Events("deleted");
  // One event for the call, with the top path, however many entries the tree had.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("path").as_string(), (root / "tree").string());
}

TEST_F(SandboxTest, DeleteOfTheRootRemovesItAndLaterCreatesBringItBack) {
  WriteFile("a/b.txt", "x");
  // "." is the root itself, and Delete does not refuse it.
  ASSERT_EQ(Outcome(service->Delete({"."})), "<ok>");
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(Outcome(service->ListDir({"."})), "file not found");
  // The service has to find or make the root again for this call; a descriptor kept on the removed
  // directory could not take a new file.
  ASSERT_EQ(Outcome(service->CreateFile({"again.txt", "back"})), "<ok>");
  EXPECT_EQ(ReadFile("again.txt"), "back");
  // "/" is accepted as the sandbox root, not taken for the root of the machine.
  ASSERT_EQ(Outcome(service->Delete({"/"})), "<ok>");
  ASSERT_EQ(Outcome(service->CreateDir({"d"})), "<ok>");
  EXPECT_TRUE(fs::is_directory(root / "d"));
}

TEST_F(SandboxTest, DeleteFileAndDeleteDirectoryInsistOnTheKind) {
  WriteFile("f.txt", "x");
  WriteFile("full/inner.txt", "x");
  fs::create_directories(root / "empty");
  const std::string r = root.string();
  // The kind is checked before anything is removed, and the error names the operation to use
  // instead.
  EXPECT_EQ(Outcome(service->DeleteFile({"full"})), "path is a directory, use delete_directory instead");
  EXPECT_EQ(Outcome(service->DeleteDirectory({"f.txt", true})), "path is a file, use delete_file instead");
  // Without recursive the directory gets a plain remove, which the system refuses while there are
  // entries in it. The hint in the text comes from the service, and the part after the colon is
  // the system's reason.
  EXPECT_EQ(Outcome(service->DeleteDirectory({"full", false})),
            "failed to delete directory (directory may not be empty, use recursive=true): remove " + r +
                "/full: directory not empty");
  EXPECT_TRUE(fs::exists(root / "full/inner.txt"));
  EXPECT_TRUE(fs::exists(root / "f.txt"));

  auto fileGone = service->DeleteFile({"f.txt"});
  ASSERT_TRUE(fileGone.ok());
  EXPECT_EQ(fileGone->Message, "file deleted successfully");
  EXPECT_FALSE(fs::exists(root / "f.txt"));
  auto emptyGone = service->DeleteDirectory({"empty", false});
  ASSERT_TRUE(emptyGone.ok());
  EXPECT_EQ(emptyGone->Message, "directory deleted successfully");
  ASSERT_TRUE(service->DeleteDirectory({"full", true}).ok());
  EXPECT_FALSE(fs::exists(root / "full"));

  auto fileEvents = log.Events("file deleted");
  ASSERT_EQ(fileEvents.size(), 1u);
  EXPECT_EQ(fileEvents[0].at("path").as_string(), r + "/f.txt");
  auto dirEvents = log.Events("directory deleted");
  // The refused and failed calls above logged no deletion. What remains is the two that worked, in
  // call order: empty without recursive, then full with it.
  ASSERT_EQ(dirEvents.size(), 2u);
  EXPECT_EQ(dirEvents[0].at("path").as_string(), r + "/empty");
  EXPECT_EQ(dirEvents[0].at("recursive").as_bool(), false);
  EXPECT_EQ(dirEvents[1].at("recursive").as_bool(), true);
}

TEST_F(SandboxTest, BatchDeleteGoesOnAfterARefusedPath) {
  WriteFile("a", "1");
  WriteFile("c/inner.txt", "3");
  WriteFile("keep", "4");
  auto got = service->BatchDelete({std::vector<std::string>{"a", "../b", "c"}});
  // A path that cannot be deleted does not fail the call. The result is ok, and Success and
  // Message carry the failure, so a caller has to look at both levels.
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_FALSE(got->Success);
  EXPECT_EQ(got->Message, "failed to delete 1 paths: [../b]");
  EXPECT_FALSE(fs::exists(root / "a"));
  EXPECT_FALSE(fs::exists(root / "c"));
  EXPECT_TRUE(fs::exists(root / "keep"));
  auto warned = log.Events("failed to validate path");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].at("level").as_string(), "WARN");
  // This path was refused before it could be resolved, so the log has it as it was sent.
  EXPECT_EQ(warned[0].at("path").as_string(), "../b");
  EXPECT_EQ(warned[0].at("error").as_string(), "path is outside sandbox directory");
  // The completion event is kept for batches without a failure.
  EXPECT_EQ(log.Count("batch delete completed"), 0u);

  // Several failures keep their request order and their texts as sent.
  got = service->BatchDelete({std::vector<std::string>{" ", "keep", "x/../../y"}});
  ASSERT_TRUE(got.ok());
  // Failed paths are joined by one space, so the single-space path and the separator make the two
  // spaces after the bracket. That path passes the check for empty entries and is refused later.
  // The other one enters x, goes back to the root and then above it.
  EXPECT_EQ(got->Message, "failed to delete 2 paths: [  x/../../y]");
  EXPECT_FALSE(fs::exists(root / "keep"));
}

TEST_F(SandboxTest, BatchDeleteReportsARemovalThatFailed) {
  WriteFile("f.txt", "x");
  WriteFile("gone", "y");
  const std::string r = root.string();
  // f.txt/x lies inside the sandbox, so it passes the path check and fails at the removal itself.
  // The entry after it is still deleted.
  auto got = service->BatchDelete({std::vector<std::string>{"f.txt/x", "gone"}});
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->Success);
  // The reply repeats the path as it was sent, while the warning below has the resolved one.
  EXPECT_EQ(got->Message, "failed to delete 1 paths: [f.txt/x]");
  EXPECT_FALSE(fs::exists(root / "gone"));
  auto warned = log.Events("failed to delete");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].at("path").as_string(), r + "/f.txt/x");  // the resolved path
  EXPECT_EQ(warned[0].at("error").as_string(), "unlinkat " + r + "/f.txt/x: not a directory");
  EXPECT_EQ(Outcome(service->Delete({"f.txt/x"})), "failed to delete: unlinkat " + r + "/f.txt/x: not a directory");
}

TEST_F(SandboxTest, BatchDeleteChecksEveryPathBeforeDeletingAny) {
  WriteFile("a", "1");
  WriteFile("b", "2");
  // The list is checked as a whole first, so the valid "a" before the bad entry must survive. That
  // separates a malformed request from a path that merely fails, after which the batch goes on.
  EXPECT_EQ(Outcome(service->BatchDelete({std::vector<std::string>{"a", "", "b"}})), "path at index 1 cannot be empty");
  std::vector<std::string> many(1001, "a");
  EXPECT_EQ(Outcome(service->BatchDelete({many})), "batch delete count exceeds maximum allowed count of 1000");
  EXPECT_TRUE(fs::exists(root / "a"));
  EXPECT_TRUE(fs::exists(root / "b"));

  auto done = service->BatchDelete({std::vector<std::string>{"a", "b", "never-existed"}});
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done->Success);
  EXPECT_EQ(done->Message, "operation completed successfully");
  auto events = log.Events("batch delete completed");
  ASSERT_EQ(events.size(), 1u);
  // The count is the number of paths asked for: three, although never-existed had nothing to
  // remove.
  EXPECT_EQ(events[0].at("count").as_int64(), 3);
}

TEST_F(SandboxTest, FileStatDescribesTheRootAndFiles) {
  // The mode is set here so that the text checked below does not depend on how the temporary
  // directory was made.
  fs::permissions(root, fs::perms(0755));
  auto rootInfo = service->FileStat({"."});
  ASSERT_TRUE(rootInfo.ok()) << rootInfo.error().message();
  // Path is relative to the sandbox, so the root is ".", while Name is the directory's own name on
  // disk.
  EXPECT_EQ(rootInfo->Path, ".");
  EXPECT_EQ(rootInfo->Name, "box");
  EXPECT_TRUE(rootInfo->IsDir);
  EXPECT_EQ(rootInfo->Mode, "drwxr-xr-x");

  WriteFile("src/a.txt", "12345");
  fs::permissions(root / "src/a.txt", fs::perms(0640));
  // Outer blanks and the doubled slash are removed before the lookup, and the result has the
  // cleaned path src/a.txt.
  auto info = service->FileStat({" src//a.txt "});
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->Name, "a.txt");
  EXPECT_EQ(info->Path, "src/a.txt");
  EXPECT_EQ(info->Size, 5);
  EXPECT_FALSE(info->IsDir);
  EXPECT_EQ(info->Mode, "-rw-r-----");
  struct stat st;
  ASSERT_EQ(::stat((root / "src/a.txt").c_str(), &st), 0);
  // The time must keep its nanoseconds. The seconds are widened to 64 bits before they are
  // multiplied by 1000000000.
  EXPECT_EQ(info->ModTime.UnixNanos(), std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);

  EXPECT_EQ(Outcome(service->FileStat({"src/missing"})), "file not found");
  // A path below a file is an error with the system's reason here, and not "file not found".
  // FileExists answers false for the same kind of path.
  EXPECT_EQ(Outcome(service->FileStat({"src/a.txt/x"})),
            "failed to stat file: stat " + root.string() + "/src/a.txt/x: not a directory");
}

TEST_F(SandboxTest, FileExistsAnswersOnlyForConfinedPaths) {
  WriteFile("a.txt", "x");
  fs::create_directories(root / "d");
  struct Case {
    const char* path;
    const char* want;  // "true", "false" or an error message
  };
  const Case cases[] = {
      {"a.txt", "true"},
      {"d", "true"},
      {".", "true"},
      {"missing", "false"},
      {"a.txt/x", "false"},  // nothing can exist below a file
      {"../x", "path is outside sandbox directory"},
      {"", "invalid path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = service->FileExists({c.path});
    // Folds the two answers and the error into one text, so that "false" and a refusal stay apart.
    // A plain false for ../x would be an answer about a place outside the sandbox.
    std::string text = got.ok() ? (got->Exists ? "true" : "false") : got.error().message();
    EXPECT_EQ(text, c.want);
  }
}

// A named pipe without a writer or reader would hold a blocking open or read forever.
TEST_F(SandboxTest, ANamedPipeNeverHoldsAnOperation) {
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  // No one has the pipe open for writing, so a read that does not block meets the end at once and
  // gives empty content.
  auto read = service->ReadFile({"pipe"});
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->Content, "");
  // Opened for reading and writing, the pipe takes what fits in its buffer; more cannot wait.
  EXPECT_EQ(Outcome(service->CreateFile({"pipe", "x"})), "<ok>");
  // 1 << 20 is 1048576 bytes, more than the 65536 a Linux pipe holds by default. With no one
  // draining it, the write has to stop with an error instead of waiting.
  EXPECT_EQ(Outcome(service->CreateFile({"pipe", std::string(1 << 20, 'x')})),
            "failed to write content: write " + (root / "pipe").string() + ": resource temporarily unavailable");
  // write_file opens for writing alone, and a non-blocking open of that kind fails when the pipe
  // has no reader. create_file gets further because its own descriptor counts as the reader.
  EXPECT_EQ(Outcome(service->WriteFile({"pipe", "x"})),
            "failed to write file: open " + (root / "pipe").string() + ": no such device or address");
  auto stat = service->FileStat({"pipe"});
  ASSERT_TRUE(stat.ok());
  EXPECT_EQ(stat->Mode, "prw-r--r--");

  WriteFile("tree/a.txt", "a");
  ASSERT_EQ(::mkfifo((root / "tree/pipe").c_str(), 0600), 0);
  ASSERT_EQ(Outcome(service->CopyDirectory({"tree", "copy"})), "<ok>");
  EXPECT_EQ(ReadFile("copy/a.txt"), "a");
  // The copy is an ordinary file: the pipe is opened and read like any other entry, not made anew
  // at the destination.
  EXPECT_TRUE(fs::is_regular_file(root / "copy/pipe"));
}

TEST_F(SandboxTest, DeepTreesAreWalkedCopiedAndRemoved) {
  fs::path deep = root / "deep";
  std::string rel = "deep";
  // 300 levels add 600 bytes to the path, well under the limit of 4096, so it is depth that is
  // tested and not path length.
  for (int i = 0; i < 300; ++i) {
    deep /= "d";
    rel += "/d";
  }
  fs::create_directories(deep);
  std::ofstream(deep / "leaf.txt") << "bottom";
  auto found = service->Search({"deep", "leaf.txt"});
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->Files.has_value());
  // The path of a match is relative to the sandbox root, not to the directory the search began in.
  EXPECT_EQ(found->Files->at(0).Path, rel + "/leaf.txt");
  ASSERT_EQ(Outcome(service->CopyDirectory({"deep", "copy"})), "<ok>");
  EXPECT_EQ(Outcome(service->Delete({"deep"})), "<ok>");
  EXPECT_FALSE(fs::exists(root / "deep"));
  // The two trees are removed by different operations, so both ways of deleting have to cope with
  // the depth.
  EXPECT_EQ(Outcome(service->DeleteDirectory({"copy", true})), "<ok>");
  EXPECT_TRUE(fs::is_empty(root));
}

TEST(FileModeTextTest, FollowsTheGoFileModeLetters) {
  struct Case {
    mode_t mode;
    const char* want;
  };
  // Type letters come first, then u, g and t for setuid, setgid and sticky, then nine permission
  // letters. The leading dash stands there just when no other letter does, so 04755 on a regular
  // file gives "urwxr-xr-x". Unlike in ls, the special bits leave the x in place: 03775 on a
  // directory is "dgt" followed by "rwxrwxr-x".
  const Case cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},  {S_IFREG | 0, "----------"},      {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFLNK | 0777, "Lrwxrwxrwx"},  {S_IFIFO | 0644, "prw-r--r--"},   {S_IFSOCK | 0755, "Srwxr-xr-x"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"}, {S_IFBLK | 0660, "Drw-rw----"},   {S_IFREG | 04755, "urwxr-xr-x"},
      {S_IFREG | 02755, "grwxr-xr-x"}, {S_IFDIR | 01777, "dtrwxrwxrwx"}, {S_IFDIR | 03775, "dgtrwxrwxr-x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(files::ModeString(c.mode), c.want) << std::oct << c.mode;
  }
}

// Operations take no lock: racing on the same paths must give answers or errors, never a crash
// or a stuck call.
TEST_F(SandboxTest, RacingOperationsOnTheSamePathsStaySound) {
  std::atomic<int> calls{0};
  auto worker = [&](int id) {
    for (int i = 0; i < 300; ++i) {
      // The thread number shifts the sequence, so threads in step do different things: at i = 0
      // the four of them create, delete, copy and move. In 300 rounds each thread runs each of the
      // nine operations at least 33 times.
      switch ((i + id) % 9) {
        case 0:
          (void)service->CreateFile({"race/a/f.txt", "content"});
          break;
        case 1:
          (void)service->Delete({"race"});
          break;
        case 2:
          (void)service->CopyDirectory({"race/a", "race/b"});
          break;
        case 3:
          (void)service->Move({"race/b", "race/c"});
          break;
        case 4:
          (void)service->ListDir({"race/a"});
          break;
        case 5:
          (void)service->Search({".", "*.txt"});
          break;
        case 6:
          (void)service->ReadFile({"race/a/f.txt"});
          break;
        case 7:
          (void)service->BatchDelete({std::vector<std::string>{"race/c", "race/a/f.txt"}});
          break;
        case 8:
          (void)service->CreateDir({"race/a/sub"});
          break;
      }
      // Reached after the call has returned, whatever its result. The results are dropped because
      // any answer or error is acceptable during a race.
      ++calls;
    }
  };
  std::vector<std::thread> threads;
  for (int id = 0; id < 4; ++id) threads.emplace_back(worker, id);
  // The threads use calls and the service by reference, so they must end before the test does. A
  // stuck call would show as a join that never returns.
  for (std::thread& t : threads) t.join();
  // 4 threads times 300 rounds.
  EXPECT_EQ(calls.load(), 1200);
}

}  // namespace
}  // namespace harborvault
