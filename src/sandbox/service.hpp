// The sandbox Service: the one object behind all tools. It owns the sandbox root and the state the
// command tools share, guarded by two reader-writer locks that are never held together and never
// held while a process runs or a file operation works:
//   mu     — currentWorkDir, blacklistCommands, blacklistDirs, commandHistory, permissionLevel,
//            maxPermissionLevel
//   taskMu — commandTasks and every field of every task
// Member definitions are spread over the rooms (sandbox/<room>/*.cpp) by concern; this header is
// the one place to read the state. Requests are values in C++, so the "absent request" checks of the tools cannot
// occur.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sandbox/commands/task_output.hpp"
#include "sandbox/confine/resolve.hpp"
#include "sandbox/constants.hpp"
#include "sandbox/process/contain.hpp"
#include "types/config.hpp"
#include "types/records.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/logger.hpp"

namespace harborvault::sandbox {

using namespace harborvault::types;

// Whether confinement follows a symbolic link in the last element of a path. Operations that act on
// the entry itself (delete, move source, listing entries) do not; everything else does.
enum class LinkMode { Follow, NoFollow };

class Service;
namespace commands {
class TaskInput;
}  // namespace commands

using confine::Resolver;

// What the command tools may hold and start. Set at start-up, before the first call.
struct CommandLimits {
  // Background tasks pending or running at once; one more is refused.
  std::size_t maxRunningTasks = static_cast<std::size_t>(kDefaultMaxTasks);
  // Bytes of stdout and stderr all finished tasks keep together; past it the oldest finished
  // tasks give up their output (their records stay, marked output_dropped).
  std::uint64_t taskOutputBudget = static_cast<std::uint64_t>(kDefaultTaskOutputBudget);
  // Bytes of each stream a reply carries: for execute_command the beginning and the end, the
  // middle replaced by a marker; a task keeps the newest this many of each stream.
  std::size_t replyOutputBytes = kDefaultReplyOutputBytes;
};

// Creates the sandbox directory (and its ancestors) and the service around it. Paths are resolved
// beneath the root with the resolver DetectResolver() picks; a test may name the other one.
Result<std::shared_ptr<Service>> NewService(const std::string& sandboxDir, Logger logger);
Result<std::shared_ptr<Service>> NewService(const std::string& sandboxDir, Logger logger, Resolver resolver);

// TEMP, then TMP, then the system temporary directory (TMPDIR or /tmp), joined with
// harborvault_sandbox and cleaned.
std::string GetDefaultSandboxDir();

// Creates path and its missing ancestors with the given mode; an existing directory is fine.
// Errors read like "mkdir /a/b: not a directory".
Status MkdirAll(const std::string& path, unsigned mode = 0755);

class Service {
 public:
  Service(std::string sandboxDir, std::string sandboxReal, Logger logger,
          Resolver resolver = confine::DetectResolver());
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  const std::string& SandboxDir() const { return sandboxDir; }
  const Logger& GetLogger() const { return logger; }

  // ---- what one operation may hand back (service.cpp) ----
  // The largest whole file ReadFile reads and the most entries ListDir and Search answer (the
  // rest is left out and the answer says Truncated). Values below 1 keep the current ones.
  void SetLimits(const types::SandboxLimits& l);
  // Set at start-up when the server confines its own writes and so may neither remove nor make
  // its root: delete of "." then empties the root and keeps it.
  void SetKeepRoot(bool keep) { keepRoot = keep; }
  bool KeepsRoot() const { return keepRoot; }
  types::SandboxLimits Limits() const;

  // ---- confinement and working directory (service.cpp, confine/validation.cpp) ----
  // The absolute path under the root that a client path names, or "invalid path" /
  // confine::ErrOutsideSandbox(). Also refuses a path whose existing part resolves through
  // symbolic links to somewhere outside the root (the last element only with LinkMode::Follow).
  // For a path that is then used by name; the file operations take confinePath's answer and
  // resolve it beneath the root descriptor instead.
  Result<std::string> validatePath(std::string_view path, LinkMode mode = LinkMode::Follow) const;
  // Caller holds mu (shared or exclusive).
  bool isDirectoryBlacklisted(std::string_view path) const;
  std::string getCurrentWorkDir() const;
  GetWorkingDirectoryResponse GetWorkingDirectory(const GetWorkingDirectoryRequest& req = {}) const;

  // ---- the root descriptor (service.cpp, confine/validation.cpp) ----
  // A client path after the lexical checks of validatePath (no link looked at yet): the absolute
  // path that messages and log events name, and the same path relative to the root ("" for the
  // root itself), to be resolved beneath a root descriptor.
  struct ClientPath {
    std::string requested;  // the trimmed request text, for the log; empty: a refusal is not logged
    std::string abs;
    std::string rel;
  };
  Result<ClientPath> confinePath(std::string_view path) const;
  // The sandbox root, opened (O_PATH) afresh for each operation; with create, a root that delete
  // of "." removed is made again first. Fails with the open's errno (see confine::ErrnoOf).
  Result<util::UniqueFD> openRoot(bool create) const;
  Resolver PathResolver() const { return resolver; }
  const std::string& SandboxReal() const { return sandboxReal; }

  // ---- file and directory operations (files/ops.cpp, files/copy.cpp, files/search.cpp, files/read*.cpp) ----
  // The operations that take a CallContext may run long; they look at it between steps (every
  // directory entry, every chunk of a copied file) and, once it is done, stop with its error
  // (ErrCanceled / ErrDeadlineExceeded, wrapped as their other failures are). What was done stays
  // done: a stopped copy leaves what it copied, a stopped delete what it had not reached.
  Result<OperationResponse> CreateFile(const CreateFileRequest& req);
  Result<OperationResponse> CreateDir(const CreateDirRequest& req);
  // Offset or Limit given: a range of lines, streamed (files/lines.cpp), stopped by ctx between chunks.
  Result<ReadFileResponse> ReadFile(const ReadFileRequest& req, const CallContext& ctx = {});
  Result<OperationResponse> WriteFile(const WriteFileRequest& req);
  Result<OperationResponse> Delete(const DeleteRequest& req, const CallContext& ctx = {});
  Result<OperationResponse> DeleteFile(const DeleteFileRequest& req);
  Result<OperationResponse> DeleteDirectory(const DeleteDirectoryRequest& req, const CallContext& ctx = {});
  Result<OperationResponse> Copy(const CopyRequest& req, const CallContext& ctx = {});
  Result<OperationResponse> CopyFile(const CopyFileRequest& req, const CallContext& ctx = {});
  Result<OperationResponse> CopyDirectory(const CopyDirectoryRequest& req, const CallContext& ctx = {});
  Result<OperationResponse> Move(const MoveRequest& req);
  Result<OperationResponse> MoveFile(const MoveFileRequest& req);
  Result<OperationResponse> MoveDirectory(const MoveDirectoryRequest& req);
  Result<ListDirResponse> ListDir(const ListDirRequest& req);
  Result<SearchResponse> Search(const SearchRequest& req, const CallContext& ctx = {});
  // The lines of the files at or below req.Path that match req.Pattern (files/content_search.cpp).
  // Binary files and .git directories are skipped and no symbolic link is followed below the start.
  Result<SearchContentResponse> SearchContent(const SearchContentRequest& req, const CallContext& ctx = {});
  Result<OperationResponse> BatchDelete(const BatchDeleteRequest& req, const CallContext& ctx = {});
  Result<FileInfo> FileStat(const FileStatRequest& req);
  Result<FileExistsResponse> FileExists(const FileExistsRequest& req);
  // Each path read as ReadFile reads a whole file, failing alone; at most kMaxReadPaths of them,
  // their contents together within the read limit (files/read_many.cpp).
  Result<ReadMultipleFilesResponse> ReadMultipleFiles(const ReadMultipleFilesRequest& req, const CallContext& ctx = {});
  // The entries below a path as a nested tree, breadth first, links not followed (files/tree.cpp).
  Result<DirectoryTreeResponse> DirectoryTree(const DirectoryTreeRequest& req, const CallContext& ctx = {});
  // Exact replacements in one file, all or nothing, answered with their unified diff (files/edit.cpp).
  // The file obeys the read limit; a link inside the root is edited at its target.
  Result<EditFileResponse> EditFile(const EditFileRequest& req);
  Status copyFile(const std::string& source, const std::string& destination, const CallContext& ctx = {});
  Status copyDir(const std::string& source, const std::string& destination, const CallContext& ctx = {});
  Status validateCreateFileRequest(const CreateFileRequest& req) const;
  Status validateWriteFileRequest(const WriteFileRequest& req) const;
  Status validateBatchDeleteRequest(const BatchDeleteRequest& req) const;

  // ---- command policy (commands/permission.cpp) ----
  bool isCommandBlacklisted(std::string_view command) const;  // caller holds mu
  // requested 0 stands for the service's level. A level above the ceiling is refused, and so are
  // arguments that make a read-only command write (find -exec, -delete, ...), and below level 2
  // an environment that makes the loader or a shell run code of its own (LD_PRELOAD, BASH_ENV, ...).
  Status checkCommandPermission(std::string_view command, const std::vector<std::string>& args,
                                CommandPermissionLevel requested, const StringMap& environment = std::nullopt) const;
  Status validateCommandPaths(std::string_view command, const std::vector<std::string>& args,
                              std::string_view workDir) const;  // caller holds mu
  Status checkRemovalTarget(util::UniqueFD& rootFd, const std::string& arg, std::string_view workDir) const;
  // The operator's ceiling (0..3, checked by the caller) over every level a client sets or asks
  // for; lowers the current level to it when that is higher.
  void SetMaxPermissionLevel(CommandPermissionLevel level);
  void SetCommandLimits(const CommandLimits& limits);
  CommandLimits GetCommandLimits() const;
  GetCommandBlacklistResponse GetCommandBlacklist(const GetCommandBlacklistRequest& req = {}) const;
  Result<OperationResponse> UpdateCommandBlacklist(const UpdateCommandBlacklistRequest& req);
  Result<OperationResponse> SetPermissionLevel(const SetPermissionLevelRequest& req);
  GetPermissionLevelResponse GetPermissionLevel(const GetPermissionLevelRequest& req = {}) const;

  // ---- what the kernel holds every command to (commands/contained.cpp) ----
  // Set once at start-up, before the first command; without it commands run uncontained.
  void SetContainment(std::shared_ptr<const process::Containment> c);
  std::shared_ptr<const process::Containment> GetContainment() const;
  // The rules and the temporary directory of one run at level (the effective one: 0 is the
  // read-only level here). Fails only when containment is on and cannot be set up; the command
  // must not run then.
  Result<process::ContainedRun> containRun(CommandPermissionLevel level) const;

  // ---- synchronous execution and history (commands/execute.cpp, commands/history.cpp) ----
  ExecuteCommandResponse ExecuteCommand(const ExecuteCommandRequest& req, const CallContext& ctx = {});
  Status validateExecuteCommandRequest(const ExecuteCommandRequest& req) const;
  // workDir (absolute, validated) opened beneath the root for a child to start in. On failure
  // *outside says whether it led out of the root; otherwise the error reads "chdir <dir>: <why>".
  Result<util::UniqueFD> openWorkDir(const std::string& workDir, bool* outside) const;
  Result<OperationResponse> ChangeDirectory(const ChangeDirectoryRequest& req);
  void addCommandHistory(std::shared_ptr<const CommandHistoryEntry> entry);
  GetCommandHistoryResponse GetCommandHistory(const GetCommandHistoryRequest& req) const;
  OperationResponse ClearCommandHistory(const ClearCommandHistoryRequest& req = {});
  std::shared_ptr<CommandHistoryEntry> createHistoryEntry(const std::string& command, const StringList& args,
                                                          const std::string& workDir, std::int64_t exitCode,
                                                          bool success, Time startTime, Time endTime,
                                                          const std::string& user,
                                                          CommandPermissionLevel permissionLevel,
                                                          const StringMap& environment) const;

  // ---- background tasks (commands/async.cpp) ----
  // An interactive request gets a pipe as the task's stdin, open from creation on, so that input
  // written while the task is still pending waits in the pipe for it.
  Result<ExecuteCommandAsyncResponse> ExecuteCommandAsync(const ExecuteCommandAsyncRequest& req);
  // stdinRead: the read end of an interactive task's stdin pipe; empty: stdin is /dev/null.
  void executeTaskAsync(std::shared_ptr<CommandTask> task, ExecuteCommandAsyncRequest req,
                        util::UniqueFD stdinRead = {});
  void updateTaskStatus(const std::string& taskID, const CommandTaskStatus& status);
  void failTask(const std::shared_ptr<CommandTask>& task, const std::string& text);
  void retireTask(const std::string& id);                                         // caller holds taskMu for writing
  std::shared_ptr<commands::TaskInput> taskInputOf(const std::string& id) const;  // caller holds taskMu
  Result<GetCommandTaskResponse> GetCommandTask(const GetCommandTaskRequest& req) const;
  Result<OperationResponse> CancelCommandTask(const CancelCommandTaskRequest& req);

  // ---- watching and feeding a running task (commands/live.cpp) ----
  // Output past byte offsets, also while the task runs; with wait_seconds it first waits for
  // output past them or for the task's end (the call's cancel and deadline end the wait with
  // their error).
  Result<ReadTaskOutputResponse> ReadTaskOutput(const ReadTaskOutputRequest& req, const CallContext& ctx = {});
  // Input for an interactive task's stdin, and its closing; a write the task does not take within
  // kTaskInputTimeout (or the call's deadline) fails, saying how much went in.
  Result<WriteTaskInputResponse> WriteTaskInput(const WriteTaskInputRequest& req, const CallContext& ctx = {});

  // ---- download, system information, clock (download/download.cpp, system/sysinfo.cpp, system/clock.cpp) ----
  Result<DownloadFileResponse> DownloadFile(const DownloadFileRequest& req, const CallContext& ctx = {});
  Status validateDownloadFileRequest(const DownloadFileRequest& req) const;
  GetSystemInfoResponse GetSystemInfo(const GetSystemInfoRequest& req = {});
  // Takes the processor-usage baseline, so that the first GetSystemInfo already has figures.
  // Called once at start-up.
  void startSystemSampling();
  Result<GetTimeResponse> GetCurrentTime(const GetCurrentTimeRequest& req) const;

 private:
  const std::string sandboxDir;   // absolute, lexically clean; never changes
  const std::string sandboxReal;  // the root with every symbolic link resolved, for confinement
  const Resolver resolver;        // how paths are resolved beneath the root descriptor
  Logger logger;
  // Read by every file operation without a lock; set at start-up.
  std::atomic<std::int64_t> maxReadBytes{types::kDefaultMaxReadBytes};
  std::atomic<std::int64_t> maxEntries{types::kDefaultMaxEntries};
  std::atomic<bool> keepRoot{false};

  mutable std::shared_mutex mu;
  std::string currentWorkDir = ".";
  std::vector<std::string> blacklistCommands;
  std::vector<std::string> blacklistDirs;
  std::vector<std::shared_ptr<const CommandHistoryEntry>> commandHistory;
  CommandPermissionLevel permissionLevel = 1;
  CommandPermissionLevel maxPermissionLevel = 3;
  std::map<std::string, std::string> defaultEnvironment;  // never read

  mutable std::shared_mutex taskMu;
  std::unordered_map<std::string, std::shared_ptr<CommandTask>> commandTasks;

  Logger auditLogger;

  std::shared_ptr<const process::Containment> containment;  // set before the first command

  // ---- state owned by the background-task code (commands/async.cpp) ----
  struct TaskRuntime;  // per running task: what cancelling needs (defined in commands/async.cpp)
  std::unordered_map<std::string, std::shared_ptr<TaskRuntime>> taskRuntime;  // guarded by taskMu
  // Every task's output, kept as long as its record; the object has its own lock (taken after taskMu).
  std::unordered_map<std::string, std::shared_ptr<commands::TaskOutput>> taskOutputs;  // guarded by taskMu
  std::deque<std::string> finishedTaskOrder;                                           // guarded by taskMu
  CommandLimits limits;                                                                // guarded by taskMu
  std::uint64_t finishedOutputBytes = 0;  // output the finished tasks hold; guarded by taskMu
  // Counts the background threads; releasing it (only when the Service itself goes) cancels the
  // tasks still running and waits for their threads, which use the members declared above.
  struct TaskGate;
  std::shared_ptr<TaskGate> taskGate;  // created with the first task, under taskMu

  // ---- state owned by the system-information code (system/sysinfo.cpp) ----
  struct CPUSampler;  // previous per-CPU times, so usage needs no sampling sleep
  std::shared_ptr<CPUSampler> cpuSampler;
};

}  // namespace harborvault::sandbox
