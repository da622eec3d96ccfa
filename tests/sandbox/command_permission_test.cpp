// The command policy: blacklist, permission levels, path arguments of removal commands, and the
// tools that read and change them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox/service.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::sandbox {
namespace {

using testutil::SandboxTest;

// Later tests count from this starting policy: adding two commands to the 39 gives 41, adding one
// directory to the 20 gives 21, and the first audited level change reports an old level of 1.
// Changing a default means changing those numbers too.
TEST_F(SandboxTest, FreshServiceReportsTheDefaultPolicy) {
  GetCommandBlacklistResponse got = service->GetCommandBlacklist();
  // The three lists are optional members, so this assertion has to end the test before the lines
  // below dereference an empty one.
  ASSERT_TRUE(got.Commands && got.Directories && got.SystemDirectories);
  ASSERT_EQ(got.Commands->size(), 39u);
  EXPECT_EQ((*got.Commands)[12], "mkfs");
  EXPECT_EQ((*got.Commands)[26], "mkfs");  // reported as stored, not de-duplicated
  EXPECT_EQ(got.Commands->back(), "powercfg");
  ASSERT_EQ(got.Directories->size(), 20u);
  EXPECT_EQ(got.Directories->front(), "/bin");
  EXPECT_EQ(got.Directories->back(), "/Applications");
  EXPECT_EQ(*got.SystemDirectories,
            (std::vector<std::string>{"C:\\Windows", "C:\\Windows\\System32", "C:\\Windows\\SysWOW64",
                                      "C:\\Program Files", "C:\\Program Files (x86)", "C:\\ProgramData"}));
  EXPECT_EQ(service->GetPermissionLevel().Level, 1);
}

// A requested level of 0 stands for the service's level; any other number replaces it for this one
// check. So {3, 1, "sudo"} is judged at level 1 and refused, while {0, 2, "sudo"} is judged at
// level 2 and passes.
TEST_F(SandboxTest, PermissionLevelDecidesWhichCommandNamesPass) {
  struct Case {
    CommandPermissionLevel serviceLevel;
    CommandPermissionLevel requested;
    const char* command;
    const char* err;  // nullptr: allowed
  };
  // Names are trimmed, cut to the part after the last separator and compared without regard to
  // case: " /bin/Kill " becomes "Kill" and meets the elevated list. An ".exe" ending stays on,
  // which works both ways: "ls.exe" misses the read-only list and is refused at level 0, while
  // "sudo.exe" misses the elevated list and passes at level 1.
  const Case cases[] = {
      {0, 0, "ls", nullptr},
      {0, 0, "Dir", nullptr},
      {0, 0, "/usr/bin/cat", nullptr},
      {0, 0, "C:\\Windows\\System32\\where", nullptr},  // either separator ends the path here
      {0, 0, " whoami ", nullptr},
      {0, 0, "ls.exe", "command 'ls.exe' is not allowed with read-only permission"},  // no ".exe" removal
      {0, 0, "git", "command 'git' is not allowed with read-only permission"},
      {1, 0, "sudo", "command 'sudo' requires elevated permission"},
      {1, 0, "KILL", "command 'KILL' requires elevated permission"},
      {1, 0, " /bin/Kill ", "command ' /bin/Kill ' requires elevated permission"},  // quoted as written
      {1, 0, "sudo.exe", nullptr},
      {1, 0, "rm", nullptr},
      {1, 0, "git", nullptr},
      {2, 0, "sudo", nullptr},
      {3, 0, "KILL", nullptr},
      {0, 3, "git", nullptr},  // a request may raise its own level
      {0, 2, "sudo", nullptr},
      {3, 1, "sudo", "command 'sudo' requires elevated permission"},  // ... or lower it
      {2, 0, "git", nullptr},
      {0, -1, "sudo", nullptr},  // any other number places no restriction
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("service level ") + std::to_string(c.serviceLevel) + ", requested " +
                 std::to_string(c.requested) + ", command \"" + c.command + "\"");
    // The rows share one service, which keeps the level the previous row left, so each row sets
    // its own. The setter takes 0 to 3, which is why -1 appears in the requested column alone.
    ASSERT_TRUE(service->SetPermissionLevel({c.serviceLevel}).ok());
    Status got = service->checkCommandPermission(c.command, c.requested);
    if (c.err) {
      // Fatal, because the next line reads the error of a result that must hold one.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      EXPECT_TRUE(got.ok()) << got.error().message();
    }
  }
}

// The blacklist compares whole names after trimming, cutting the path and dropping an ".exe"
// ending in either case: "/usr/sbin/shutdown.EXE" becomes "shutdown". Other endings stay part of
// the name, so "shutdown.cmd" and "mkfs.ext4" match nothing. This differs from the permission
// check above, which keeps ".exe".
TEST_F(SandboxTest, BlacklistMatchesTheBaseNameWithoutExe) {
  struct Case {
    const char* command;
    bool blacklisted;
  };
  const Case cases[] = {
      {"shutdown", true},
      {"SHUTDOWN", true},
      {" shutdown.exe ", true},
      {"/usr/sbin/shutdown.EXE", true},
      {"/sbin/mkfs/", true},  // trailing separators ignored
      {"shutdown.cmd", false},
      {"mkfs.ext4", false},
      {"shutdownx", false},
      {".exe", false},
      {"ls", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("command \"") + c.command + "\"");
    EXPECT_EQ(service->isCommandBlacklisted(c.command), c.blacklisted);
  }
}

// Each argument that isn't an option is resolved against the working directory before it is
// compared with the root. "../x" from proj lands on root/x and passes; "../../x" from the root
// climbs out and is refused.
TEST_F(SandboxTest, RemovalCommandsKeepTheirPathArgumentsInsideTheSandbox) {
  const std::string r = root.string();
  const std::string proj = r + "/proj";
  const std::string outside = "path is outside sandbox directory: path '%' is outside sandbox directory";
  // The message quotes the argument as the caller wrote it, not the resolved path. Each call works
  // on its own copy, because replace would otherwise use up the '%' that the next call looks for.
  auto outsideMsg = [&](const std::string& arg) {
    std::string m = outside;
    return m.replace(m.find('%'), 1, arg);
  };
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string workDir;
    std::string err;  // empty: accepted
  };
  // Two things vary here. For paths, "../box2/f" must fail although its resolved text begins with
  // the root's own name, so containment has to be decided by whole path components. For command
  // names, case, directory and an ".exe" or ".bat" ending are ignored, so "RM.EXE" and "del.bat"
  // count as removal commands, while "rmx" does not.
  const std::vector<Case> cases = {
      {"rm", {"-rf", "build"}, proj, ""},  // '-rf' skipped, 'build' is proj/build
      {"rm", {}, r, ""},
      {"rm", {"", "-f", "a/../b", "./c"}, r, ""},
      {"rm", {r + "/x/y"}, proj, ""},
      {"rm", {r}, proj, ""},  // the root itself is at or below the root
      {"rm", {"../x"}, proj, ""},
      {"rm", {"../../x"}, r, outsideMsg("../../x")},
      {"rm", {"ok", "../box2/f"}, r, outsideMsg("../box2/f")},  // a sibling sharing the name's prefix
      {"rm", {(tmp.path() / "box2" / "f").string()}, r, outsideMsg((tmp.path() / "box2" / "f").string())},
      // containment is judged before the directory blacklist
      {"rm", {"/etc/passwd"}, r, outsideMsg("/etc/passwd")},
      {"RM.EXE", {"/usr/bin/x"}, r, outsideMsg("/usr/bin/x")},
      {"del.bat", {"/tmp"}, r, outsideMsg("/tmp")},
      {"/bin/rmdir", {"/tmp"}, r, outsideMsg("/tmp")},
      {"Remove", {"//"}, r, outsideMsg("//")},
      {"ls", {"/etc"}, r, ""},    // not a removal command
      {"rmx", {"/etc"}, r, ""},
  };
  for (const Case& c : cases) {
    std::string trace = c.command;
    // Brackets keep empty arguments visible in the trace: {"", "-f"} prints as "rm [] [-f]".
    for (const std::string& a : c.args) trace += " [" + a + "]";
    SCOPED_TRACE(trace);
    Status got = service->validateCommandPaths(c.command, c.args, c.workDir);
    if (c.err.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST_F(SandboxTest, UpdateBlacklistOnlyAddsTrimmedNewEntries) {
  UpdateCommandBlacklistRequest req;
  // Duplicates are found by exact text after trimming, so "Git" and "git" are both stored and the
  // two blanks dropped: 39 + 2 = 41. Matching ignores case, which is why "GIT" is caught below.
  req.Commands = std::vector<std::string>{" Git ", "git", "", "  "};
  ASSERT_TRUE(service->UpdateCommandBlacklist(req).ok());
  GetCommandBlacklistResponse got = service->GetCommandBlacklist();
  ASSERT_EQ(got.Commands->size(), 41u);
  EXPECT_EQ((*got.Commands)[39], "Git");
  EXPECT_EQ((*got.Commands)[40], "git");
  EXPECT_TRUE(service->isCommandBlacklisted("GIT"));

  // Repeating the request adds nothing, yet it succeeds and is logged again, hence two events with
  // the second still reporting 41 commands.
  Result<OperationResponse> again = service->UpdateCommandBlacklist(req);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Success);
  EXPECT_EQ(again->Message, "blacklist updated successfully");
  EXPECT_EQ(service->GetCommandBlacklist().Commands->size(), 41u);

  auto events = log.Events("command blacklist updated");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].at("total_commands").to_number<int>(), 41);
  EXPECT_EQ(events[1].at("total_directories").to_number<int>(), 20);

  UpdateCommandBlacklistRequest dirsOnly;
  // Both strings trim to "/srv/data/", so one entry is added. It is stored with its trailing slash
  // and must still cover paths below it.
  dirsOnly.Directories = std::vector<std::string>{" /srv/data/ ", "/srv/data/"};
  ASSERT_TRUE(service->UpdateCommandBlacklist(dirsOnly).ok());
  got = service->GetCommandBlacklist();
  ASSERT_EQ(got.Directories->size(), 21u);
  EXPECT_EQ(got.Directories->back(), "/srv/data/");
  EXPECT_TRUE(service->isDirectoryBlacklisted("/srv/data/x"));

  UpdateCommandBlacklistRequest blanks;
  // Whether a request is empty is decided on the lists as sent, before trimming: {" "} counts as
  // one entry.
  blanks.Commands = std::vector<std::string>{" "};
  EXPECT_TRUE(service->UpdateCommandBlacklist(blanks).ok());  // passes the check, changes nothing
  EXPECT_EQ(service->GetCommandBlacklist().Commands->size(), 41u);
}

TEST_F(SandboxTest, UpdateBlacklistNeedsAtLeastOneEntry) {
  UpdateCommandBlacklistRequest absent;
  UpdateCommandBlacklistRequest empty;
  // These lists are present but hold nothing, unlike the unset ones in `absent`; both forms must
  // get the same refusal and leave no log event.
  empty.Commands.emplace();
  empty.Directories.emplace();
  for (const UpdateCommandBlacklistRequest* req : {&absent, &empty}) {
    Result<OperationResponse> got = service->UpdateCommandBlacklist(*req);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "at least one command or directory must be provided");
  }
  EXPECT_EQ(log.Count("command blacklist updated"), 0u);
}

TEST_F(SandboxTest, SetPermissionLevelChecksTheRangeAndAudits) {
  // The values just outside the range 0 to 3. A refused value must leave both the stored level and
  // the log untouched. Contrast checkCommandPermission, which accepts -1 as a requested level.
  for (CommandPermissionLevel bad : {4, -1}) {
    Result<OperationResponse> got = service->SetPermissionLevel({bad});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "invalid permission level: " + std::to_string(bad));
  }
  EXPECT_EQ(service->GetPermissionLevel().Level, 1);
  EXPECT_EQ(log.Count("permission level changed"), 0u);

  Result<OperationResponse> set = service->SetPermissionLevel({3});
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->Message, "permission level updated successfully");
  EXPECT_EQ(service->GetPermissionLevel().Level, 3);
  ASSERT_TRUE(service->SetPermissionLevel({3}).ok());  // the same level again is logged as well

  auto events = log.Events("permission level changed");
  // Events 0 and 1 belong to the change from 1 to 3, events 2 and 3 to the repeat. Event 3 reports
  // an old level of 3, which shows that the second call read what the first had stored.
  ASSERT_EQ(events.size(), 4u);  // service logger, then audit logger, per change
  EXPECT_FALSE(events[0].contains("logger"));
  EXPECT_EQ(events[1].at("logger").as_string(), "audit");
  EXPECT_EQ(events[1].at("old_level").to_number<int>(), 1);
  EXPECT_EQ(events[1].at("new_level").to_number<int>(), 3);
  EXPECT_EQ(events[3].at("old_level").to_number<int>(), 3);
}

}  // namespace
}  // namespace harborvault::sandbox
