// Whether a command may run: the command blacklist, the permission levels and the path arguments
// of removal commands, plus the tools that read and change that policy.
#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "sandbox/constants.hpp"
#include "sandbox/service.hpp"
#include "util/strings.hpp"

namespace harborvault::sandbox {

namespace {

// Fixed for the life of the process; compared exactly against lower-cased names.
constexpr std::array<std::string_view, 17> kReadOnlyCommands = {"ls",   "dir",  "cat",   "type",  "echo",  "pwd",
                                                                "cd",   "find", "grep",  "head",  "tail",  "wc",
                                                                "stat", "file", "which", "where", "whoami"};
constexpr std::array<std::string_view, 7> kElevatedCommands = {"chmod", "chown", "chgrp",  "sudo",
                                                               "su",    "kill",  "killall"};
constexpr std::array<std::string_view, 6> kRemovalCommands = {"rm", "rmdir", "del", "erase", "rd", "remove"};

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

Status Service::checkCommandPermission(std::string_view command, CommandPermissionLevel requested) const {
  CommandPermissionLevel serviceLevel;
  {
    std::shared_lock lock(mu);
    serviceLevel = permissionLevel;
  }
  std::string name = util::ToLowerASCII(util::TrimSpace(command));
  // Either separator counts here, whatever the host: a Windows-style path must not hide an
  // elevated name from this test.
  if (std::size_t sep = name.find_last_of("/\\"); sep != std::string::npos) name.erase(0, sep + 1);

  const CommandPermissionLevel effective = requested != 0 ? requested : serviceLevel;
  if (effective == 0 && !contains(kReadOnlyCommands, name)) {
    return Error("command '" + std::string(command) + "' is not allowed with read-only permission");
  }
  if (effective == 1 && contains(kElevatedCommands, name)) {
    return Error("command '" + std::string(command) + "' requires elevated permission");
  }
  return {};
}

Status Service::validateCommandPaths(std::string_view command, const std::vector<std::string>& args,
                                     std::string_view workDir) const {
  std::string name = util::ToLowerASCII(stripExtension(baseName(command)));
  if (!contains(kRemovalCommands, name)) return {};

  const std::string root = CleanPath(sandboxDir);
  for (const std::string& arg : args) {
    if (arg.empty() || arg[0] == '-') continue;
    std::string path = arg[0] == '/' ? CleanPath(arg) : JoinPath(workDir, arg);
    // A text prefix alone would let a sibling such as ".../box2" pass for ".../box".
    const bool inside = path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                                         (root.back() == '/' || path[root.size()] == '/'));
    if (!inside) {
      return Error("path is outside sandbox directory: path '" + arg + "' is outside sandbox directory");
    }
    if (isDirectoryBlacklisted(path)) {
      return Error("directory is blacklisted: path '" + arg + "' is in blacklisted directory");
    }
  }
  return {};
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
  const CommandPermissionLevel oldLevel = permissionLevel;
  permissionLevel = req.Level;
  logger.Info("permission level changed", {{"old_level", oldLevel}, {"new_level", req.Level}});
  auditLogger.Info("permission level changed", {{"old_level", oldLevel}, {"new_level", req.Level}});
  return OperationResponse{.Success = true, .Message = "permission level updated successfully"};
}

GetPermissionLevelResponse Service::GetPermissionLevel(const GetPermissionLevelRequest&) const {
  std::shared_lock lock(mu);
  return GetPermissionLevelResponse{permissionLevel};
}

}  // namespace harborvault::sandbox
