// Running one command to completion for a client (never through a shell), and the working
// directory that commands start in.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "sandbox/commands/outcome.hpp"
#include "sandbox/confine/resolve.hpp"
#include "sandbox/constants.hpp"
#include "sandbox/process/run.hpp"
#include "sandbox/service.hpp"

namespace harborvault::sandbox {

using namespace commands;
using namespace confine;
using namespace process;

namespace {

// Runs a command synchronously for a client. ExecuteCommand takes a request through validation,
// permission, blacklist and path checks, opens the working directory, picks containment, blocks in
// RunProcess, then records history and builds the reply. A check that refuses returns early with a
// label and leaves no history entry, while a failure to start after the checks is reported as a
// finished run and recorded. The checks read the policy and currentWorkDir under a shared lock on
// mu, and ChangeDirectory replaces currentWorkDir under the exclusive one. openWorkDir also serves
// the background tasks.
constexpr std::string_view kLabelValidation = "参数验证失败 / Parameter validation failed";
constexpr std::string_view kLabelPermission = "权限检查失败 / Permission check failed";
constexpr std::string_view kLabelBlacklisted = "命令在黑名单中 / Command is blacklisted";
constexpr std::string_view kLabelWorkDir = "工作目录验证失败 / Working directory validation failed";
constexpr std::string_view kLabelDirBlacklisted = "目录在黑名单中 / Directory is blacklisted";
constexpr std::string_view kLabelArgs = "命令参数验证失败 / Command arguments validation failed";

// Only for reports and logs: it is never parsed or run, so quoting is cosmetic (no escaping).
std::string displayCommandLine(const std::string& command, const std::vector<std::string>& args) {
  std::string line = command;
  for (const std::string& arg : args) {
    line.push_back(' ');
    // Only a space brings quotes: grep with "-n" and "two words" shows as grep -n "two words". An
    // empty argument leaves just a trailing or doubled space.
    if (arg.find(' ') != std::string::npos) {
      line.push_back('"');
      line += arg;
      line.push_back('"');
    } else {
      line += arg;
    }
  }
  return line;
}

// The label goes to Message and the specific reason to Stderr, with -1 as the exit code because no
// process ran. Callers move commandLine in and return at once, so the moved-from string is not
// read again.
ExecuteCommandResponse refusal(std::string_view label, std::string text, std::string commandLine, std::string workDir) {
  return ExecuteCommandResponse{.Success = false,
                                .ExitCode = -1,
                                .Stdout = {},
                                .Stderr = std::move(text),
                                .Message = std::string(label),
                                .CommandLine = std::move(commandLine),
                                .CurrentWorkDir = std::move(workDir)};
}

}  // namespace

// Zero passes and later selects kDefaultCommandTimeout; exactly kMaxCommandTimeout is still
// accepted. The asynchronous path differs: it clamps a larger timeout and treats a negative one as
// already expired.
Status Service::validateExecuteCommandRequest(const ExecuteCommandRequest& req) const {
  if (req.Command.empty()) return Error("invalid command");
  if (req.Timeout < 0) return Error("timeout cannot be negative");
  if (req.Timeout > kMaxCommandTimeout) {
    return Error("timeout exceeds maximum allowed timeout of " + std::to_string(kMaxCommandTimeout) + " seconds");
  }
  return {};
}

ExecuteCommandResponse Service::ExecuteCommand(const ExecuteCommandRequest& req, const CallContext& ctx) {
  const Time startTime = Time::Now();
  static const std::vector<std::string> kNoArgs;
  // Both branches name existing lists, so this binds a reference without copying, and absent
  // arguments read as an empty list.
  const std::vector<std::string>& args = req.Args ? *req.Args : kNoArgs;
  std::string commandLine = displayCommandLine(req.Command, args);

  if (Status st = validateExecuteCommandRequest(req); !st.ok()) {
    return refusal(kLabelValidation, st.error().message(), std::move(commandLine), getCurrentWorkDir());
  }
  if (Status st = checkCommandPermission(req.Command, args, 0); !st.ok()) {
    logger.Warn("command permission denied", {{"command", req.Command}, {"error", st.error()}});
    return refusal(kLabelPermission, st.error().message(), std::move(commandLine), getCurrentWorkDir());
  }

  std::string workDirAsWritten;
  std::string workDir;
  CommandPermissionLevel level;
  {
    // One consistent view of the policy and the working directory for all the checks; released
    // before the process starts, since a command may run for an hour.
    std::shared_lock lock(mu);
    if (isCommandBlacklisted(req.Command)) {
      logger.Warn("blocked blacklisted command", {{"command", req.Command}});
      // mu is held from here to the end of the block, so the refusals inside it read
      // currentWorkDir directly instead of calling getCurrentWorkDir().
      return refusal(kLabelBlacklisted, "command is blacklisted", std::move(commandLine), currentWorkDir);
    }
    // Two forms are kept: the directory as written goes into the history, while the resolved path
    // is what gets checked, opened and run in.
    workDirAsWritten = req.WorkDir.empty() ? currentWorkDir : req.WorkDir;
    Result<std::string> resolved = validatePath(workDirAsWritten);
    if (!resolved.ok()) {
      return refusal(kLabelWorkDir, resolved.error().message(), std::move(commandLine), currentWorkDir);
    }
    if (isDirectoryBlacklisted(resolved.value())) {
      logger.Warn("blocked blacklisted directory", {{"directory", resolved.value()}});
      return refusal(kLabelDirBlacklisted, "directory is blacklisted", std::move(commandLine), currentWorkDir);
    }
    if (Status st = validateCommandPaths(req.Command, args, resolved.value()); !st.ok()) {
      logger.Warn("command contains invalid paths", {{"command", req.Command}, {"args", args}, {"error", st.error()}});
      return refusal(kLabelArgs, st.error().message(), std::move(commandLine), currentWorkDir);
    }
    // Copied under the lock, so that containment and the history entry use the same level even if
    // the server's level changes while the command runs.
    level = permissionLevel;
    workDir = std::move(resolved.value());
  }

  // The request's own timeout, or the call's deadline when that comes first; a cancelled call
  // stops the command at once.
  const std::int64_t seconds = req.Timeout == 0 ? kDefaultCommandTimeout : std::min(req.Timeout, kMaxCommandTimeout);
  logger.Info("executing command",
              {{"command", req.Command}, {"args", args}, {"work_dir", workDir}, {"command_line", commandLine}});

  bool workDirOutside = false;
  Result<util::UniqueFD> workDirFd = openWorkDir(workDir, &workDirOutside);
  // Only an escape from the sandbox is a refusal. Other failures to open the directory, such as
  // one deleted since the checks, fall through to become runError below, and so reach the history.
  if (workDirOutside) {
    return refusal(kLabelWorkDir, workDirFd.error().message(), std::move(commandLine), getCurrentWorkDir());
  }

  ProcessOptions options;
  options.program = req.Command;
  options.args = args;
  options.workDir = workDir;
  // Only the number is lent: workDirFd keeps ownership and must stay alive until RunProcess
  // returns. The -1 is never used to start a process, since a failed open skips RunProcess.
  options.workDirFd = workDirFd.ok() ? workDirFd->get() : -1;
  const auto ownDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The earlier deadline wins. With a 30 s timeout and 10 s left on the call, the process stops at
  // 10 s; ownDeadline is kept apart so that timedOut below stays false in that case.
  options.deadline = std::min(ownDeadline, ctx.Deadline());
  boundOutput(options, GetCommandLimits().replyOutputBytes);
  if (ctx.WantsProgress()) {
    // Capturing ctx by reference works because options and RunProcess both end within this call.
    // Elapsed time is truncated, so 2.9 s reports 2, and the last output line, if there is one,
    // replaces the "running for" text.
    options.progress = [&ctx](std::chrono::steady_clock::duration elapsed, std::string_view lastLine) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
      ctx.Progress(static_cast<double>(seconds), std::nullopt,
                   lastLine.empty() ? "running for " + std::to_string(seconds) + " s" : std::string(lastLine));
    };
  }
  // Shared with the cancel callback, which holds its own reference and so never touches a
  // destroyed canceller.
  auto canceller = std::make_shared<ProcessCanceller>();
  ProcessResult result;
  // Declared outside the branches because options.contained points into it for the whole run.
  Result<process::ContainedRun> contained = containRun(level);
  if (!workDirFd.ok()) {
    result.runError = workDirFd.error().message();  // not started, as a failed chdir reads
  } else if (!contained.ok()) {
    logger.Error("command containment failed", {{"command", req.Command}, {"error", contained.error()}});
    result.runError = contained.error().message();
  } else {
    options.contained = &contained.value();
    // Only an eventfd write runs on the cancelling thread; this thread kills the group and reaps.
    CallContext::CancelRegistration onCancel = ctx.OnCancel([canceller] { canceller->Cancel(); });
    // onCancel lasts until the end of this block, so the registration covers the whole run.
    result = RunProcess(options, canceller);
  }

  const std::int64_t exitCode = exitCodeOf(result);
  const bool success = exitCode == 0;
  const Time endTime = Time::Now();
  std::string message = success ? std::string("command executed successfully")
                                : "命令执行完成,退出码: " + std::to_string(exitCode) +
                                      " / Command completed with exit code: " + std::to_string(exitCode);
  // Killed by its own timeout: distinct from a start failure, which reports -1 as well.
  const bool timedOut = result.timedOut && ownDeadline <= ctx.Deadline();
  // Stopped for the call rather than by its own timeout: say so instead of quoting an exit code.
  bool stoppedForCall = false;
  // The call's error replaces the message only if the run was cut short or never began. A command
  // that exited by itself just before the call was cancelled keeps its real result.
  if (Status stopped = ctx.Err(); !stopped.ok() && (result.cancelled || result.timedOut || !result.started)) {
    message = stopped.error().message();
    stoppedForCall = true;
  } else if (timedOut) {
    message = "命令执行超时,已在 " + std::to_string(seconds) + " 秒后终止 / Command timed out: killed after " +
              std::to_string(seconds) + " s";
  }
  logger.Info("command executed", {{"command", req.Command}, {"exit_code", exitCode}, {"success", success}});
  // Reached also when the process could not be started. The user is left empty, so a history query
  // filtered by user does not return these entries.
  addCommandHistory(createHistoryEntry(req.Command, req.Args, workDirAsWritten, exitCode, success, startTime, endTime,
                                       "", level, std::nullopt));

  // The working directory is read again here, so it can differ from the one the command ran in if
  // ChangeDirectory was called meanwhile.
  return ExecuteCommandResponse{.Success = success,
                                .ExitCode = exitCode,
                                .Stdout = outputText(result.stdoutText, result.stdoutTail, result.stdoutOmitted),
                                .Stderr = outputText(result.stderrText, result.stderrTail, result.stderrOmitted),
                                .Message = std::move(message),
                                .CommandLine = std::move(commandLine),
                                .CurrentWorkDir = getCurrentWorkDir(),
                                .TimedOut = timedOut && !stoppedForCall};
}

// Opens the directory beneath the sandbox root at the moment of use, because the file system may
// have changed since validatePath ran. The returned descriptor then refers to that directory
// whatever happens to its path. *outside is set only when OpenBeneath reports an escape; with any
// other error it stays false, and callers rely on that to tell a refusal from a failed start.
Result<util::UniqueFD> Service::openWorkDir(const std::string& workDir, bool* outside) const {
  *outside = false;
  util::UniqueFD rootFd(util::OpenRetry(sandboxDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Errors are labelled "chdir" with the caller's path, so they read like a failed change of
  // directory rather than naming the sandbox root.
  if (!rootFd) return PathError("chdir", workDir, errno);
  Result<std::string> rel = RelativePath(sandboxDir, workDir);
  if (!rel.ok()) return rel.error();
  BeneathOptions o;
  o.flags = O_PATH | O_DIRECTORY;
  o.resolver = DetectResolver();
  BeneathError failure;
  // The root itself comes out as "." and is passed as an empty path; a subdirectory such as "a/b"
  // is passed unchanged.
  Result<util::UniqueFD> fd = OpenBeneath(rootFd.get(), sandboxReal, *rel == "." ? "" : *rel, o, &failure);
  if (fd.ok()) return fd;
  if (failure.outside) {
    *outside = true;
    logger.Warn("sandbox violation attempt",
                {{"requested_path", workDir}, {"sandbox_dir", sandboxDir}, {"detail", failure.detail}});
    return confine::ErrOutsideSandbox();
  }
  return PathError("chdir", workDir, failure.err);
}

Result<OperationResponse> Service::ChangeDirectory(const ChangeDirectoryRequest& req) {
  if (req.Path.empty()) return Error("invalid path");
  // Relative to the sandbox root, never to the current working directory.
  Result<std::string> resolved = validatePath(req.Path);
  if (!resolved.ok()) return resolved.error();
  struct stat st;
  if (::stat(resolved->c_str(), &st) != 0) {
    // Saved at once, since later calls may overwrite errno before the message is built.
    const int err = errno;
    if (err == ENOENT) return Error("path not found");
    return Wrap("failed to stat directory", PathError("stat", *resolved, err));
  }
  if (!S_ISDIR(st.st_mode)) return Error("not a directory");

  // The file system checks run before the lock is taken, so a slow disk does not hold up other
  // users of mu. The blacklist check shares the lock with the assignment, so the policy it reads
  // is the one in force when the directory changes.
  std::unique_lock lock(mu);
  if (isDirectoryBlacklisted(*resolved)) {
    logger.Warn("blocked blacklisted directory", {{"directory", *resolved}});
    return Error("directory is blacklisted");
  }
  Result<std::string> rel = RelativePath(sandboxDir, *resolved);
  if (!rel.ok()) return Wrap("failed to get relative path", rel.error());
  // Stored relative to the sandbox root, the form that ExecuteCommand passes back through
  // validatePath: with root /srv/box, /srv/box/a/b is kept as "a/b".
  currentWorkDir = std::move(rel.value());
  logger.Info("working directory changed", {{"new_work_dir", currentWorkDir}});
  return OperationResponse{.Success = true, .Message = "directory changed successfully"};
}

}  // namespace harborvault::sandbox
