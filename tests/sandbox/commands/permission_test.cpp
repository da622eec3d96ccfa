// The command policy: blacklist, permission levels, path arguments of removal commands, and the
// tools that read and change them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sandbox/service.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::sandbox::commands {
namespace {

namespace fs = std::filesystem;
using testutil::SandboxTest;

TEST_F(SandboxTest, FreshServiceReportsTheDefaultPolicy) {
  GetCommandBlacklistResponse got = service->GetCommandBlacklist();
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

TEST_F(SandboxTest, PermissionLevelDecidesWhichCommandNamesPass) {
  struct Case {
    CommandPermissionLevel serviceLevel;
    CommandPermissionLevel requested;
    const char* command;
    const char* err;  // nullptr: allowed
  };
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
    ASSERT_TRUE(service->SetPermissionLevel({c.serviceLevel}).ok());
    Status got = service->checkCommandPermission(c.command, {}, c.requested);
    if (c.err) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      EXPECT_TRUE(got.ok()) << got.error().message();
    }
  }
}

TEST_F(SandboxTest, TheCeilingHoldsAgainstEveryWayOfRaisingTheLevel) {
  enum class Way { set, requested, task };
  struct Case {
    CommandPermissionLevel ceiling;
    Way way;
    CommandPermissionLevel level;
    bool allowed;
    std::string refusal = {};  // empty: the ceiling's refusal
  };
  std::vector<Case> cases;
  for (CommandPermissionLevel ceiling = 0; ceiling <= 3; ++ceiling) {
    for (CommandPermissionLevel level = 0; level <= 3; ++level) {
      cases.push_back({ceiling, Way::set, level, level <= ceiling});
      // A request's 0 means "the service's level", never above the ceiling.
      cases.push_back({ceiling, Way::requested, level, level == 0 || level <= ceiling});
      cases.push_back({ceiling, Way::task, level, level == 0 || level <= ceiling});
    }
    // Asked of the policy, any number outside 0..3 places no restriction, so it counts as 3; a
    // task never gets that far with one.
    for (CommandPermissionLevel odd : {-1, 4, 99}) {
      cases.push_back({ceiling, Way::requested, odd, ceiling == 3});
      cases.push_back({ceiling, Way::task, odd, false,
                       "invalid permission level: " + std::to_string(odd) + " (must be between 0 and 3)"});
    }
  }
  const char* wayName[] = {"set_permission_level", "requested", "execute_command_async"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(wayName[static_cast<int>(c.way)]) + " " + std::to_string(c.level) + " under ceiling " +
                 std::to_string(c.ceiling));
    service->SetMaxPermissionLevel(c.ceiling);
    const std::string refusal = "permission level " + std::to_string(c.level) +
                                " exceeds the maximum permission level " + std::to_string(c.ceiling);
    Status got;
    switch (c.way) {
      case Way::set: {
        const CommandPermissionLevel before = service->GetPermissionLevel().Level;
        Result<OperationResponse> set = service->SetPermissionLevel({c.level});
        if (set.ok()) {
          EXPECT_EQ(service->GetPermissionLevel().Level, c.level);
          got = {};
        } else {
          EXPECT_EQ(service->GetPermissionLevel().Level, before);  // a refusal changes nothing
          got = set.error();
        }
        break;
      }
      case Way::requested:
        // "ls" passes at every level: only the ceiling can refuse it.
        got = service->checkCommandPermission("ls", {}, c.level);
        break;
      case Way::task: {
        ExecuteCommandAsyncRequest req;
        req.Command = "ls";  // allowed at every level, whatever the earlier rows set
        req.PermissionLevel = c.level;
        Result<ExecuteCommandAsyncResponse> started = service->ExecuteCommandAsync(req);
        got = started.ok() ? Status{} : Status{started.error()};
        break;
      }
    }
    if (c.allowed) {
      EXPECT_TRUE(got.ok()) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.refusal.empty() ? refusal : c.refusal);
    }
  }
}

TEST_F(SandboxTest, ACeilingBelowTheCurrentLevelLowersIt) {
  ASSERT_TRUE(service->SetPermissionLevel({3}).ok());
  service->SetMaxPermissionLevel(1);
  EXPECT_EQ(service->GetPermissionLevel().Level, 1);
  EXPECT_FALSE(service->checkCommandPermission("kill", {}, 0).ok());
  service->SetMaxPermissionLevel(0);
  EXPECT_EQ(service->GetPermissionLevel().Level, 0);
  // Refused before anything starts: a synchronous command runs at the service's level.
  ExecuteCommandRequest req;
  req.Command = "/bin/true";
  ExecuteCommandResponse got = service->ExecuteCommand(req);
  EXPECT_FALSE(got.Success);
  EXPECT_EQ(got.Stderr, "command '/bin/true' is not allowed with read-only permission");
  service->SetMaxPermissionLevel(3);
  EXPECT_EQ(service->GetPermissionLevel().Level, 0);  // raising the ceiling raises nothing else
}

TEST_F(SandboxTest, FindThatRunsDeletesOrWritesIsNotReadOnly) {
  struct Case {
    std::vector<std::string> args;
    CommandPermissionLevel level;
    const char* refusedFor;  // the argument named in the refusal; nullptr: allowed
  };
  const Case cases[] = {
      {{".", "-name", "*.txt"}, 0, nullptr},
      {{".", "-print0"}, 0, nullptr},
      {{".", "-fprintx"}, 0, nullptr},  // not an action find knows; find itself refuses it
      {{".", "-exec", "rm", "{}", ";"}, 0, "-exec"},
      {{".", "-execdir", "sh", "-c", "id", ";"}, 0, "-execdir"},
      {{".", "-ok", "rm", "{}", ";"}, 0, "-ok"},
      {{".", "-okdir", "rm", "{}", ";"}, 0, "-okdir"},
      {{".", "-name", "x", "-delete"}, 0, "-delete"},
      {{".", "-fprint", "out"}, 0, "-fprint"},
      {{".", "-fprint0", "out"}, 0, "-fprint0"},
      {{".", "-fprintf", "out", "%p"}, 0, "-fprintf"},
      {{".", "-fls", "out"}, 0, "-fls"},
      {{".", "-delete"}, 1, nullptr},  // above read-only, find is a command like any other
      {{".", "-exec", "rm", "{}", ";"}, 2, nullptr},
  };
  for (const Case& c : cases) {
    std::string trace = "level " + std::to_string(c.level) + ": find";
    for (const std::string& a : c.args) trace += " " + a;
    SCOPED_TRACE(trace);
    // The level as the service's, and as a task's own level over a read-only service.
    ASSERT_TRUE(service->SetPermissionLevel({c.level}).ok());
    Status got = service->checkCommandPermission("/usr/bin/find", c.args, 0);
    if (c.refusedFor == nullptr) {
      EXPECT_TRUE(got.ok()) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), std::string("command '/usr/bin/find' with '") + c.refusedFor +
                                           "' is not allowed with read-only permission");
    }
    if (c.level != 0) {
      ASSERT_TRUE(service->SetPermissionLevel({0}).ok());
      got = service->checkCommandPermission("/usr/bin/find", c.args, c.level);
      EXPECT_TRUE(got.ok()) << got.error().message();
    }
  }
  // Through the tool: nothing is deleted.
  WriteFile("victim.txt", "still here");
  ASSERT_TRUE(service->SetPermissionLevel({0}).ok());
  ExecuteCommandRequest req;
  req.Command = "find";
  req.Args = std::vector<std::string>{".", "-name", "victim.txt", "-delete"};
  ExecuteCommandResponse got = service->ExecuteCommand(req);
  EXPECT_FALSE(got.Success);
  EXPECT_EQ(got.Stderr, "command 'find' with '-delete' is not allowed with read-only permission");
  EXPECT_EQ(ReadFile("victim.txt"), "still here");
}

TEST_F(SandboxTest, BlacklistMatchesTheBaseNameWithoutExe) {
  struct Case {
    const char* command;
    bool blacklisted;
  };
  const Case cases[] = {
      {"shutdown", true},      {"SHUTDOWN", true},   {" shutdown.exe ", true}, {"/usr/sbin/shutdown.EXE", true},
      {"/sbin/mkfs/", true},  // trailing separators ignored
      {"shutdown.cmd", false}, {"mkfs.ext4", false}, {"shutdownx", false},     {".exe", false},
      {"ls", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("command \"") + c.command + "\"");
    EXPECT_EQ(service->isCommandBlacklisted(c.command), c.blacklisted);
  }
}

TEST_F(SandboxTest, RemovalCommandsKeepTheirPathArgumentsInsideTheSandbox) {
  const std::string r = root.string();
  const std::string proj = r + "/proj";
  // The one refusal of a path leading out, whichever argument it was.
  auto outsideMsg = [](const std::string&) { return std::string("path is outside sandbox directory"); };
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string workDir;
    std::string err;  // empty: accepted
  };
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
      {"ls", {"/etc"}, r, ""},  // not a removal command
      {"rmx", {"/etc"}, r, ""},
  };
  for (const Case& c : cases) {
    std::string trace = c.command;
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

// A removal command acts on what the kernel finds: links in the directories of an argument are
// followed, the last component is not (rm removes the link itself).
TEST_F(SandboxTest, RemovalArgumentsAreResolvedThroughLinksBeneathTheRoot) {
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "x") << "canary";
  fs::create_directories(root / "sub");
  WriteFile("sub/f", "inside");
  fs::create_directory_symlink(outside, root / "lnk_out");
  fs::create_directory_symlink("../outside", root / "lnk_out_rel");
  fs::create_directory_symlink("/nonexistent-harborvault-dir/d", root / "lnk_gone_out");
  fs::create_symlink(outside / "x", root / "lnk_file_out");
  fs::create_directory_symlink(root / "sub", root / "lnk_in");
  fs::create_directory_symlink("sub", root / "lnk_in_rel");
  fs::create_directory_symlink("..", root / "sub" / "lnk_up");
  const std::string r = root.string();
  const std::string sub = r + "/sub";
  struct Case {
    std::string command;
    std::string arg;
    std::string workDir;
    bool refused;
  };
  const Case cases[] = {
      {"rm", "lnk_out/x", r, true},
      {"rm", "lnk_out", r, false},  // removes the link, not what it points to
      {"rm", "lnk_out/", r, true},  // a trailing slash makes rm follow the link
      {"rmdir", "lnk_out/.", r, true},
      {"rm", "lnk_out_rel/x", r, true},
      {"rm", "lnk_out_rel", r, false},
      {"rm", r + "/lnk_out/x", sub, true},
      {"rm", r + "/lnk_out", sub, false},
      {"rm", "lnk_out/../outside/x", r, true},  // lexically inside, really outside
      {"rm", "lnk_gone_out/x", r, true},
      {"rm", "lnk_file_out", r, false},
      {"rm", "../lnk_out/x", sub, true},
      {"rm", "../lnk_out", sub, false},
      {"rm", "lnk_in/f", r, false},
      {"rm", "lnk_in_rel/f", r, false},
      {"rm", "lnk_in/", r, false},
      {"rm", "sub/lnk_up/sub/f", r, false},
      {"rm", "lnk_up/lnk_in/f", sub, false},
      {"rm", "missing/dir/x", r, false},
      {"rm", ".", r, false},
      {"ls", "lnk_out/x", r, false},  // not a removal command
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.arg + " in " + c.workDir);
    Status got = service->validateCommandPaths(c.command, {"-rf", c.arg}, c.workDir);
    if (c.refused) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(confine::ErrOutsideSandbox())) << got.error().message();
    } else {
      EXPECT_TRUE(got.ok()) << got.error().message();
    }
  }

  // Through the tool: the refused command runs not at all, the allowed one removes only the link.
  ExecuteCommandRequest req;
  req.Command = "rm";
  req.Args = std::vector<std::string>{"-f", "lnk_out/x"};
  ExecuteCommandResponse refused = service->ExecuteCommand(req);
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.Message, "命令参数验证失败 / Command arguments validation failed");
  req.Args = std::vector<std::string>{"lnk_out"};
  ExecuteCommandResponse allowed = service->ExecuteCommand(req);
  EXPECT_TRUE(allowed.Success) << allowed.Stderr;
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "lnk_out")));
  std::ifstream canary(outside / "x");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(canary), {}), "canary");
}

// "--" ends the options: what follows is a path even when it starts with '-', and is held to the
// same rules as any other path argument.
TEST_F(SandboxTest, RemovalArgumentsAfterDoubleDashAreAllPaths) {
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "victim") << "canary";
  fs::create_directories(root / "-x");
  WriteFile("-inside", "gone soon");
  const std::string r = root.string();
  struct Case {
    std::string command;
    std::vector<std::string> args;
    bool refused;
  };
  const Case cases[] = {
      {"rm", {"--", "-x/../../outside/victim"}, true},
      {"rm", {"-rf", "--", "-x/../../outside/victim"}, true},
      {"rmdir", {"--", "-x/../../outside"}, true},
      {"rm", {"-f", "--", "ok", "--", "-x/../../outside/victim"}, true},  // a second "--" is a path too
      {"rm", {"--", "/etc/passwd"}, true},
      {"rm", {"--", "-inside", "-x"}, false},
      {"rm", {"--"}, false},                             // "--" itself names nothing
      {"rm", {"-x/../../outside/victim"}, false},        // before "--" it is an option, as today
      {"ls", {"--", "-x/../../outside/victim"}, false},  // not a removal command
  };
  for (const Case& c : cases) {
    std::string trace = c.command;
    for (const std::string& a : c.args) trace += " [" + a + "]";
    SCOPED_TRACE(trace);
    Status got = service->validateCommandPaths(c.command, c.args, r);
    if (c.refused) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(confine::ErrOutsideSandbox())) << got.error().message();
      EXPECT_EQ(got.error().message(), "path is outside sandbox directory");
    } else {
      EXPECT_TRUE(got.ok()) << got.error().message();
    }
  }

  // Through the tool: the escape removes nothing, a dash-named file inside is removed as asked.
  ExecuteCommandRequest req;
  req.Command = "rm";
  req.Args = std::vector<std::string>{"-f", "--", "-x/../../outside/victim"};
  ExecuteCommandResponse refused = service->ExecuteCommand(req);
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.Message, "命令参数验证失败 / Command arguments validation failed");
  EXPECT_EQ(refused.Stderr, "path is outside sandbox directory");
  std::ifstream canary(outside / "victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(canary), {}), "canary");
  req.Args = std::vector<std::string>{"--", "-inside"};
  ExecuteCommandResponse allowed = service->ExecuteCommand(req);
  EXPECT_TRUE(allowed.Success) << allowed.Stderr;
  EXPECT_FALSE(fs::exists(root / "-inside"));
  EXPECT_EQ(service->GetCommandHistory({}).Total, 1);  // only the command that ran
}

TEST_F(SandboxTest, UpdateBlacklistOnlyAddsTrimmedNewEntries) {
  UpdateCommandBlacklistRequest req;
  req.Commands = std::vector<std::string>{" Git ", "git", "", "  "};
  ASSERT_TRUE(service->UpdateCommandBlacklist(req).ok());
  GetCommandBlacklistResponse got = service->GetCommandBlacklist();
  ASSERT_EQ(got.Commands->size(), 41u);
  EXPECT_EQ((*got.Commands)[39], "Git");
  EXPECT_EQ((*got.Commands)[40], "git");
  EXPECT_TRUE(service->isCommandBlacklisted("GIT"));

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
  dirsOnly.Directories = std::vector<std::string>{" /srv/data/ ", "/srv/data/"};
  ASSERT_TRUE(service->UpdateCommandBlacklist(dirsOnly).ok());
  got = service->GetCommandBlacklist();
  ASSERT_EQ(got.Directories->size(), 21u);
  EXPECT_EQ(got.Directories->back(), "/srv/data/");
  EXPECT_TRUE(service->isDirectoryBlacklisted("/srv/data/x"));

  UpdateCommandBlacklistRequest blanks;
  blanks.Commands = std::vector<std::string>{" "};
  EXPECT_TRUE(service->UpdateCommandBlacklist(blanks).ok());  // passes the check, changes nothing
  EXPECT_EQ(service->GetCommandBlacklist().Commands->size(), 41u);
}

TEST_F(SandboxTest, UpdateBlacklistNeedsAtLeastOneEntry) {
  UpdateCommandBlacklistRequest absent;
  UpdateCommandBlacklistRequest empty;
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
  ASSERT_EQ(events.size(), 4u);  // service logger, then audit logger, per change
  EXPECT_FALSE(events[0].contains("logger"));
  EXPECT_EQ(events[1].at("logger").as_string(), "audit");
  EXPECT_EQ(events[1].at("old_level").to_number<int>(), 1);
  EXPECT_EQ(events[1].at("new_level").to_number<int>(), 3);
  EXPECT_EQ(events[3].at("old_level").to_number<int>(), 3);
}

}  // namespace
}  // namespace harborvault::sandbox::commands
