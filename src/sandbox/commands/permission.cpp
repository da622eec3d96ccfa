// Whether a command may run: the command blacklist, the permission levels and their ceiling, and
// the path arguments of removal commands, plus the tools that read and change that policy.
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "sandbox/confine/resolve.hpp"
#include "sandbox/constants.hpp"
#include "sandbox/files/common.hpp"
#include "sandbox/service.hpp"
#include "util/strings.hpp"

namespace harborvault::sandbox {

using namespace commands;
using namespace confine;

namespace {

// Fixed for the life of the process; compared exactly against lower-cased names.
constexpr std::array<std::string_view, 17> kReadOnlyCommands = {"ls",   "dir",  "cat",   "type",  "echo",  "pwd",
                                                                "cd",   "find", "grep",  "head",  "tail",  "wc",
                                                                "stat", "file", "which", "where", "whoami"};
constexpr std::array<std::string_view, 7> kElevatedCommands = {"chmod", "chown", "chgrp",  "sudo",
                                                               "su",    "kill",  "killall"};
constexpr std::array<std::string_view, 6> kRemovalCommands = {"rm", "rmdir", "del", "erase", "rd", "remove"};
// Arguments that make find run programs, delete or write files: no longer a read-only command.
constexpr std::array<std::string_view, 9> kFindActions = {"-exec",   "-execdir", "-ok",      "-okdir", "-delete",
                                                          "-fprint", "-fprint0", "-fprintf", "-fls"};

// Variables that make an interpreter or a library run code of the client's choosing before the
// program's own work begins, whatever program it is. The loader's own ("LD_" names) are matched by
// prefix, since each new loader release may add one.
constexpr std::array<std::string_view, 8> kStartUpVariables = {
    "BASH_ENV", "ENV", "PYTHONSTARTUP", "PERL5OPT", "RUBYOPT", "NODE_OPTIONS", "GCONV_PATH", "PROMPT_COMMAND"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// The last element of a slash-separated path, trailing slashes ignored (Go's filepath.Base on Unix):
// "" gives ".", and a path of slashes only gives "/".
std::string_view baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (std::size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.empty()) return "/";
  return path;
}

bool runsCodeAtStartUp(std::string_view name) { return name.starts_with("LD_") || contains(kStartUpVariables, name); }

// How much a level allows, for comparison with the ceiling: 0 to 2 are themselves, and any other
// number places no restriction at all, as level 3 does.
CommandPermissionLevel reach(CommandPermissionLevel level) { return level >= 0 && level <= 2 ? level : 3; }

Error aboveCeiling(CommandPermissionLevel level, CommandPermissionLevel ceiling) {
  return Error("permission level " + std::to_string(level) + " exceeds the maximum permission level " +
               std::to_string(ceiling));
}

// The components of a path as a removal command walks them: "." steps nowhere.
std::vector<std::string_view> walkedParts(std::string_view path) {
  std::vector<std::string_view> parts = SplitPath(path);
  std::erase(parts, std::string_view("."));
  return parts;
}

// The name without its extension: everything before the last '.' of the base name.
std::string_view stripExtension(std::string_view base) {
  std::size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? base : base.substr(0, dot);
}

}  // namespace

bool Service::isCommandBlacklisted(std::string_view command) const {
  std::string lowered = util::ToLowerASCII(command);
  std::string_view name = baseName(util::TrimSpace(lowered));
  if (name.size() >= 4 && name.substr(name.size() - 4) == ".exe") name.remove_suffix(4);
  return std::any_of(blacklistCommands.begin(), blacklistCommands.end(),
                     [&](const std::string& entry) { return util::ToLowerASCII(entry) == name; });
}

Status Service::checkCommandPermission(std::string_view command, const std::vector<std::string>& args,
                                       CommandPermissionLevel requested, const StringMap& environment) const {
  CommandPermissionLevel serviceLevel;
  CommandPermissionLevel ceiling;
  {
    std::shared_lock lock(mu);
    serviceLevel = permissionLevel;
    ceiling = maxPermissionLevel;
  }
  // 0 asks for the service's level, which never exceeds the ceiling.
  if (requested != 0 && reach(requested) > ceiling) return aboveCeiling(requested, ceiling);
  std::string name = util::ToLowerASCII(util::TrimSpace(command));
  // Either separator counts here, whatever the host: a Windows-style path must not hide an
  // elevated name from this test.
  if (std::size_t sep = name.find_last_of("/\\"); sep != std::string::npos) name.erase(0, sep + 1);

  const CommandPermissionLevel effective = requested != 0 ? requested : serviceLevel;
  if (effective == 0 && !contains(kReadOnlyCommands, name)) {
    return Error("command '" + std::string(command) + "' is not allowed with read-only permission");
  }
  if (effective == 0 && name == "find") {
    for (const std::string& arg : args) {
      if (contains(kFindActions, arg)) {
        return Error("command '" + std::string(command) + "' with '" + arg +
                     "' is not allowed with read-only permission");
      }
    }
  }
  if (effective == 1 && contains(kElevatedCommands, name)) {
    return Error("command '" + std::string(command) + "' requires elevated permission");
  }
  // Below level 2 a read-only or ordinary program must stay that program, not a host for the
  // client's own code.
  if (environment && reach(effective) < 2) {
    for (const auto& [variable, value] : *environment) {
      if (runsCodeAtStartUp(variable)) {
        return Error("environment variable '" + variable + "' is not allowed below permission level 2");
      }
    }
  }
  return {};
}

Status Service::validateCommandPaths(std::string_view command, const std::vector<std::string>& args,
                                     std::string_view workDir) const {
  std::string name = util::ToLowerASCII(stripExtension(baseName(command)));
  if (!contains(kRemovalCommands, name)) return {};

  const std::string root = CleanPath(sandboxDir);
  util::UniqueFD rootFd;  // opened for the first argument that needs it
  // "--" ends the options: a later "-name" is a file the command will remove, not a flag.
  bool optionsEnded = false;
  for (const std::string& arg : args) {
    if (arg.empty()) continue;
    if (!optionsEnded && arg[0] == '-') {
      optionsEnded = arg == "--";
      continue;
    }
    std::string path = arg[0] == '/' ? CleanPath(arg) : JoinPath(workDir, arg);
    // Whole components: a sibling such as ".../box2" is not ".../box".
    if (!Within(path, root)) return ErrOutsideSandbox();
    if (isDirectoryBlacklisted(path)) {
      return Error("directory is blacklisted: path '" + arg + "' is in blacklisted directory");
    }
    // The text lies inside; where the kernel takes it may not, through a link on the way.
    if (Status st = checkRemovalTarget(rootFd, arg, workDir); !st.ok()) return st;
  }
  return {};
}

// Resolves arg the way the removal command will: its directories followed, beneath the root, and
// the last component not followed (rm removes a link, not what it points to), except where the
// command follows it too: after a trailing slash, or when it is "." or "..". Only leading out of
// the root fails; a path that does not exist cannot remove anything outside.
Status Service::checkRemovalTarget(util::UniqueFD& rootFd, const std::string& arg, std::string_view workDir) const {
  const std::string root = CleanPath(sandboxDir);
  // The path as the kernel will walk it, relative to the root: ".." and links left in place.
  std::string rel;
  if (arg[0] == '/') {
    // The root's own components as written, then the rest untouched; a path that reaches the root
    // some other way (through ".." above it) only passes places outside the client's reach, so
    // its lexical form will do.
    std::vector<std::string_view> rootParts = walkedParts(root);
    std::vector<std::string_view> argParts = walkedParts(arg);
    std::size_t matched = 0;
    while (matched < rootParts.size() && matched < argParts.size() && argParts[matched] == rootParts[matched]) {
      ++matched;
    }
    if (matched == rootParts.size()) {
      for (std::size_t i = matched; i < argParts.size(); ++i) {
        if (!rel.empty()) rel.push_back('/');
        rel += argParts[i];
      }
    } else {
      Result<std::string> r = RelativePath(root, CleanPath(arg));
      if (!r.ok()) return r.error();
      rel = *r == "." ? std::string() : *r;
    }
  } else {
    Result<std::string> wd = RelativePath(root, CleanPath(workDir));
    if (!wd.ok()) return wd.error();
    rel = *wd == "." ? arg : *wd + "/" + arg;
  }
  if (arg.back() == '/' && !rel.empty() && rel.back() != '/') rel.push_back('/');

  if (!rootFd) {
    rootFd = util::UniqueFD(util::OpenRetry(sandboxDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd) {
      // Nothing is left beneath a root that is gone.
      if (errno == ENOENT) return {};
      return Wrap("failed to open sandbox directory", PathError("open", sandboxDir, errno));
    }
  }
  const Resolver resolver = DetectResolver();
  BeneathError failure;
  std::string_view last = baseName(rel);
  if (rel.empty() || rel.back() == '/' || last == "." || last == "..") {
    BeneathOptions o;
    o.flags = O_PATH;
    o.last = Last::Follow;
    o.resolver = resolver;
    if (OpenBeneath(rootFd.get(), sandboxReal, rel, o, &failure).ok()) return {};
  } else {
    if (OpenParentBeneath(rootFd.get(), sandboxReal, rel, resolver, &failure).ok()) return {};
  }
  if (!failure.outside) return {};
  logger.Warn(
      "sandbox violation attempt",
      {{"requested_path", arg}, {"relative_path", rel}, {"sandbox_dir", sandboxDir}, {"detail", failure.detail}});
  return confine::ErrOutsideSandbox();
}

GetCommandBlacklistResponse Service::GetCommandBlacklist(const GetCommandBlacklistRequest&) const {
  GetCommandBlacklistResponse resp;
  {
    std::shared_lock lock(mu);
    resp.Commands = blacklistCommands;
    resp.Directories = blacklistDirs;
  }
  resp.SystemDirectories.emplace(kSystemDirectories.begin(), kSystemDirectories.end());
  return resp;
}

Result<OperationResponse> Service::UpdateCommandBlacklist(const UpdateCommandBlacklistRequest& req) {
  const bool noCommands = !req.Commands || req.Commands->empty();
  const bool noDirectories = !req.Directories || req.Directories->empty();
  if (noCommands && noDirectories) return Error("at least one command or directory must be provided");

  // Lists only grow, and an entry appended earlier in the same request counts as present.
  auto addTrimmed = [](std::vector<std::string>& list, const StringList& entries) {
    if (!entries) return;
    for (const std::string& entry : *entries) {
      std::string_view trimmed = util::TrimSpace(entry);
      if (trimmed.empty() || std::find(list.begin(), list.end(), trimmed) != list.end()) continue;
      list.emplace_back(trimmed);
    }
  };
  std::unique_lock lock(mu);
  addTrimmed(blacklistCommands, req.Commands);
  addTrimmed(blacklistDirs, req.Directories);
  logger.Info("command blacklist updated",
              {{"total_commands", blacklistCommands.size()}, {"total_directories", blacklistDirs.size()}});
  return OperationResponse{.Success = true, .Message = "blacklist updated successfully"};
}

Result<OperationResponse> Service::SetPermissionLevel(const SetPermissionLevelRequest& req) {
  if (req.Level < 0 || req.Level > 3) return Error("invalid permission level: " + std::to_string(req.Level));
  std::unique_lock lock(mu);
  if (req.Level > maxPermissionLevel) {
    logger.Warn("permission level above the maximum refused",
                {{"requested_level", req.Level}, {"max_level", maxPermissionLevel}});
    return aboveCeiling(req.Level, maxPermissionLevel);
  }
  const CommandPermissionLevel oldLevel = permissionLevel;
  permissionLevel = req.Level;
  logger.Info("permission level changed", {{"old_level", oldLevel}, {"new_level", req.Level}});
  auditLogger.Info("permission level changed", {{"old_level", oldLevel}, {"new_level", req.Level}});
  return OperationResponse{.Success = true, .Message = "permission level updated successfully"};
}

void Service::SetMaxPermissionLevel(CommandPermissionLevel level) {
  std::unique_lock lock(mu);
  maxPermissionLevel = level;
  if (permissionLevel > level) permissionLevel = level;
  logger.Info("maximum permission level set", {{"max_level", level}, {"current_level", permissionLevel}});
}

GetPermissionLevelResponse Service::GetPermissionLevel(const GetPermissionLevelRequest&) const {
  CommandPermissionLevel level;
  {
    std::shared_lock lock(mu);
    level = permissionLevel;
  }
  GetPermissionLevelResponse out{.Level = level, .Containment = "off", .Network = "on", .Read = "all"};
  if (containment) {
    out.Containment = containment->Name();
    out.Network = containment->Network(level == 0) ? "on" : "off";
    if (containment->Settings().enabled && containment->Settings().read == confine::CommandRead::System) {
      out.Read = "system";
    }
  }
  return out;
}

}  // namespace harborvault::sandbox
