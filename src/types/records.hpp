// The records that cross every boundary: tool requests and responses, command tasks and history,
// system information. Each declares its fields once (jsonFields) in field order with its JSON keys.
// Lists and maps that may be absent are std::optional: nullopt is written null, an empty one [] / {}.
// Longer than most files on purpose: every record in one place, each declared once and plainly, so
// that one search for "struct <Name>" finds its only definition.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/time.hpp"

namespace harborvault::types {

using json::field;
using json::kOmitEmpty;
using StringList = std::optional<std::vector<std::string>>;
using StringMap = std::optional<std::map<std::string, std::string>>;

using CommandPermissionLevel = std::int64_t;
using CommandTaskStatus = std::string;
inline constexpr const char* kTaskPending = "pending";
inline constexpr const char* kTaskRunning = "running";
inline constexpr const char* kTaskCompleted = "completed";
inline constexpr const char* kTaskFailed = "failed";
inline constexpr const char* kTaskCancelled = "cancelled";

// ---- file tools ----

struct FileInfo {
  std::string Name;
  std::string Path;
  std::int64_t Size = 0;
  bool IsDir = false;
  std::string Mode;
  Time ModTime;
};
constexpr auto jsonFields(const FileInfo*) {
  return json::fields("FileInfo", field("name", &FileInfo::Name), field("path", &FileInfo::Path),
                      field("size", &FileInfo::Size), field("is_dir", &FileInfo::IsDir), field("mode", &FileInfo::Mode),
                      field("mod_time", &FileInfo::ModTime));
}

struct OperationResponse {
  bool Success = false;
  std::string Message;
};
constexpr auto jsonFields(const OperationResponse*) {
  return json::fields("OperationResponse", field("success", &OperationResponse::Success),
                      field("message", &OperationResponse::Message));
}

// Requests that name one path.
struct CreateDirRequest {
  std::string Path;
};
constexpr auto jsonFields(const CreateDirRequest*) {
  using R = CreateDirRequest;
  return json::fields("CreateDirRequest", field("path", &R::Path));
}

// Offset and Limit absent: the whole file, answered as it always was. Either given (even as 0): a
// range of lines, streamed, and the response says which lines it holds.
struct ReadFileRequest {
  std::string Path;
  std::optional<std::int64_t> Offset;  // first line, from 1; negative counts from the end; 0 is 1
  std::optional<std::int64_t> Limit;   // most lines; 0: to the end
};
constexpr auto jsonFields(const ReadFileRequest*) {
  using R = ReadFileRequest;
  return json::fields("ReadFileRequest", field("path", &R::Path), field("offset", &R::Offset),
                      field("limit", &R::Limit));
}

struct DeleteRequest {
  std::string Path;
};
constexpr auto jsonFields(const DeleteRequest*) {
  using R = DeleteRequest;
  return json::fields("DeleteRequest", field("path", &R::Path));
}

struct DeleteFileRequest {
  std::string Path;
};
constexpr auto jsonFields(const DeleteFileRequest*) {
  using R = DeleteFileRequest;
  return json::fields("DeleteFileRequest", field("path", &R::Path));
}

struct ListDirRequest {
  std::string Path;
};
constexpr auto jsonFields(const ListDirRequest*) {
  using R = ListDirRequest;
  return json::fields("ListDirRequest", field("path", &R::Path));
}

struct FileStatRequest {
  std::string Path;
};
constexpr auto jsonFields(const FileStatRequest*) {
  using R = FileStatRequest;
  return json::fields("FileStatRequest", field("path", &R::Path));
}

struct FileExistsRequest {
  std::string Path;
};
constexpr auto jsonFields(const FileExistsRequest*) {
  using R = FileExistsRequest;
  return json::fields("FileExistsRequest", field("path", &R::Path));
}

struct ChangeDirectoryRequest {
  std::string Path;
};
constexpr auto jsonFields(const ChangeDirectoryRequest*) {
  using R = ChangeDirectoryRequest;
  return json::fields("ChangeDirectoryRequest", field("path", &R::Path));
}

// Requests that name a path and its new content.
struct CreateFileRequest {
  std::string Path;
  std::string Content;
};
constexpr auto jsonFields(const CreateFileRequest*) {
  using R = CreateFileRequest;
  return json::fields("CreateFileRequest", field("path", &R::Path), field("content", &R::Content));
}

struct WriteFileRequest {
  std::string Path;
  std::string Content;
};
constexpr auto jsonFields(const WriteFileRequest*) {
  using R = WriteFileRequest;
  return json::fields("WriteFileRequest", field("path", &R::Path), field("content", &R::Content));
}

// edit_file: exact replacements of text in one file, applied in order, all or nothing.
struct FileEdit {
  std::string OldText;
  std::optional<std::string> NewText;  // absent is refused, not taken for an empty text
  bool ReplaceAll = false;             // every occurrence (at least one) rather than exactly one
};
constexpr auto jsonFields(const FileEdit*) {
  using R = FileEdit;
  return json::fields("FileEdit", field("old_text", &R::OldText), field("new_text", &R::NewText),
                      field("replace_all", &R::ReplaceAll));
}

struct EditFileRequest {
  std::string Path;
  std::vector<FileEdit> Edits;
  bool DryRun = false;  // answer as if written, write nothing
};
constexpr auto jsonFields(const EditFileRequest*) {
  using R = EditFileRequest;
  return json::fields("EditFileRequest", field("path", &R::Path), field("edits", &R::Edits),
                      field("dry_run", &R::DryRun));
}

struct EditFileResponse {
  std::string Diff;  // unified, "--- a/PATH" / "+++ b/PATH", PATH relative to the sandbox root
  std::int64_t Replacements = 0;
};
constexpr auto jsonFields(const EditFileResponse*) {
  using R = EditFileResponse;
  return json::fields("EditFileResponse", field("diff", &R::Diff), field("replacements", &R::Replacements));
}

// Requests that name a source and a destination.
struct CopyRequest {
  std::string Source;
  std::string Destination;
};
constexpr auto jsonFields(const CopyRequest*) {
  using R = CopyRequest;
  return json::fields("CopyRequest", field("source", &R::Source), field("destination", &R::Destination));
}

struct CopyFileRequest {
  std::string Source;
  std::string Destination;
};
constexpr auto jsonFields(const CopyFileRequest*) {
  using R = CopyFileRequest;
  return json::fields("CopyFileRequest", field("source", &R::Source), field("destination", &R::Destination));
}

struct CopyDirectoryRequest {
  std::string Source;
  std::string Destination;
};
constexpr auto jsonFields(const CopyDirectoryRequest*) {
  using R = CopyDirectoryRequest;
  return json::fields("CopyDirectoryRequest", field("source", &R::Source), field("destination", &R::Destination));
}

struct MoveRequest {
  std::string Source;
  std::string Destination;
};
constexpr auto jsonFields(const MoveRequest*) {
  using R = MoveRequest;
  return json::fields("MoveRequest", field("source", &R::Source), field("destination", &R::Destination));
}

struct MoveFileRequest {
  std::string Source;
  std::string Destination;
};
constexpr auto jsonFields(const MoveFileRequest*) {
  using R = MoveFileRequest;
  return json::fields("MoveFileRequest", field("source", &R::Source), field("destination", &R::Destination));
}

struct MoveDirectoryRequest {
  std::string Source;
  std::string Destination;
};
constexpr auto jsonFields(const MoveDirectoryRequest*) {
  using R = MoveDirectoryRequest;
  return json::fields("MoveDirectoryRequest", field("source", &R::Source), field("destination", &R::Destination));
}

// Requests without fields: any JSON object (or nothing) is accepted and its members ignored.
struct GetCommandBlacklistRequest {};
constexpr auto jsonFields(const GetCommandBlacklistRequest*) { return json::fields("GetCommandBlacklistRequest"); }

struct GetWorkingDirectoryRequest {};
constexpr auto jsonFields(const GetWorkingDirectoryRequest*) { return json::fields("GetWorkingDirectoryRequest"); }

struct ClearCommandHistoryRequest {};
constexpr auto jsonFields(const ClearCommandHistoryRequest*) { return json::fields("ClearCommandHistoryRequest"); }

struct GetPermissionLevelRequest {};
constexpr auto jsonFields(const GetPermissionLevelRequest*) { return json::fields("GetPermissionLevelRequest"); }

struct GetSystemInfoRequest {};
constexpr auto jsonFields(const GetSystemInfoRequest*) { return json::fields("GetSystemInfoRequest"); }

// The line numbers are written only for a range (a whole-file read answers its content alone);
// past the end StartLine is TotalLines + 1 and EndLine TotalLines.
struct ReadFileResponse {
  std::string Content;
  std::optional<std::int64_t> StartLine;
  std::optional<std::int64_t> EndLine;
  std::optional<std::int64_t> TotalLines;
  bool Truncated = false;  // the range stopped at the read limit; written only when true
};
constexpr auto jsonFields(const ReadFileResponse*) {
  using R = ReadFileResponse;
  return json::fields("ReadFileResponse", field("content", &R::Content), field("start_line", &R::StartLine, kOmitEmpty),
                      field("end_line", &R::EndLine, kOmitEmpty), field("total_lines", &R::TotalLines, kOmitEmpty),
                      field("truncated", &R::Truncated, kOmitEmpty));
}

struct ReadMultipleFilesRequest {
  StringList Paths;
};
constexpr auto jsonFields(const ReadMultipleFilesRequest*) {
  return json::fields("ReadMultipleFilesRequest", field("paths", &ReadMultipleFilesRequest::Paths));
}

// One path of a read_multiple_files answer: its content, or why it has none.
struct FileContent {
  std::string Path;                    // as the request sent it
  std::optional<std::string> Content;  // an empty file is "", a failed one has none
  std::string Error;
};
constexpr auto jsonFields(const FileContent*) {
  return json::fields("FileContent", field("path", &FileContent::Path),
                      field("content", &FileContent::Content, kOmitEmpty),
                      field("error", &FileContent::Error, kOmitEmpty));
}

struct ReadMultipleFilesResponse {
  std::vector<FileContent> Files;  // one per path, in the order asked
};
constexpr auto jsonFields(const ReadMultipleFilesResponse*) {
  return json::fields("ReadMultipleFilesResponse", field("files", &ReadMultipleFilesResponse::Files));
}

// MaxDepth and MaxEntries absent take their defaults; Exclude holds glob patterns.
struct DirectoryTreeRequest {
  std::string Path;
  std::optional<std::int64_t> MaxDepth;
  StringList Exclude;
  std::optional<std::int64_t> MaxEntries;
};
constexpr auto jsonFields(const DirectoryTreeRequest*) {
  using R = DirectoryTreeRequest;
  return json::fields("DirectoryTreeRequest", field("path", &R::Path), field("max_depth", &R::MaxDepth),
                      field("exclude", &R::Exclude), field("max_entries", &R::MaxEntries));
}

inline constexpr const char* kNodeFile = "file";
inline constexpr const char* kNodeDirectory = "directory";
inline constexpr const char* kNodeSymlink = "symlink";
inline constexpr const char* kNodeOther = "other";

// One entry of a tree. Children is held by pointer so that "not expanded" (no member at all) and
// "expanded and empty" ([]) stay apart: an optional list would be left out when empty.
struct TreeNode {
  std::string Name;
  std::string Type;  // kNodeFile, kNodeDirectory, kNodeSymlink or kNodeOther
  std::int64_t Size = 0;
  std::shared_ptr<std::vector<TreeNode>> Children;
};
constexpr auto jsonFields(const TreeNode*) {
  return json::fields("TreeNode", field("name", &TreeNode::Name), field("type", &TreeNode::Type),
                      field("size", &TreeNode::Size), field("children", &TreeNode::Children, kOmitEmpty));
}

struct DirectoryTreeResponse {
  TreeNode Tree;
  std::int64_t Entries = 0;  // nodes in Tree, the root not counted
  bool Truncated = false;    // an entry was left out because max_entries was reached
};
constexpr auto jsonFields(const DirectoryTreeResponse*) {
  using R = DirectoryTreeResponse;
  return json::fields("DirectoryTreeResponse", field("tree", &R::Tree), field("entries", &R::Entries),
                      field("truncated", &R::Truncated));
}

struct DeleteDirectoryRequest {
  std::string Path;
  bool Recursive = false;
};
constexpr auto jsonFields(const DeleteDirectoryRequest*) {
  return json::fields("DeleteDirectoryRequest", field("path", &DeleteDirectoryRequest::Path),
                      field("recursive", &DeleteDirectoryRequest::Recursive));
}

struct ListDirResponse {
  std::optional<std::vector<FileInfo>> Files;
  bool Truncated = false;  // the listing stopped at the entry limit; written only when true
};
constexpr auto jsonFields(const ListDirResponse*) {
  return json::fields("ListDirResponse", field("files", &ListDirResponse::Files),
                      field("truncated", &ListDirResponse::Truncated, json::kOmitEmpty));
}

struct SearchRequest {
  std::string Path;
  std::string Pattern;
};
constexpr auto jsonFields(const SearchRequest*) {
  return json::fields("SearchRequest", field("path", &SearchRequest::Path), field("pattern", &SearchRequest::Pattern));
}

struct SearchResponse {
  std::optional<std::vector<FileInfo>> Files;  // nullopt when nothing matched
  bool Truncated = false;                      // the search stopped at the entry limit; written only when true
};
constexpr auto jsonFields(const SearchResponse*) {
  return json::fields("SearchResponse", field("files", &SearchResponse::Files),
                      field("truncated", &SearchResponse::Truncated, json::kOmitEmpty));
}

// search_content: lines of files below path that match a pattern.
struct SearchContentRequest {
  std::string Path;
  std::string Pattern;
  bool Literal = false;  // the pattern is plain text, not a regular expression
  bool IgnoreCase = false;
  StringList Include;              // globs choosing the files searched; none: every file
  StringList Exclude;              // globs of files and directories left out (a directory is not entered)
  std::int64_t Context = 0;        // lines before and after each match, 0-10
  std::int64_t MaxResults = 200;   // matching lines (content) or files (files, count)
  std::string Output = "content";  // "content", "files" or "count"
};
constexpr auto jsonFields(const SearchContentRequest*) {
  using R = SearchContentRequest;
  return json::fields("SearchContentRequest", field("path", &R::Path), field("pattern", &R::Pattern),
                      field("literal", &R::Literal), field("ignore_case", &R::IgnoreCase),
                      field("include", &R::Include, kOmitEmpty), field("exclude", &R::Exclude, kOmitEmpty),
                      field("context", &R::Context), field("max_results", &R::MaxResults), field("output", &R::Output));
}

struct ContentMatch {
  std::string Path;       // relative to the sandbox root
  std::int64_t Line = 0;  // from 1
  std::string Text;
  std::vector<std::string> Before;  // up to context lines before, oldest first
  std::vector<std::string> After;
};
constexpr auto jsonFields(const ContentMatch*) {
  using R = ContentMatch;
  return json::fields("ContentMatch", field("path", &R::Path), field("line", &R::Line), field("text", &R::Text),
                      field("before", &R::Before), field("after", &R::After));
}

struct FileMatchCount {
  std::string Path;
  std::int64_t Count = 0;  // matching lines
};
constexpr auto jsonFields(const FileMatchCount*) {
  return json::fields("FileMatchCount", field("path", &FileMatchCount::Path), field("count", &FileMatchCount::Count));
}

// Exactly one of matches, files and counts is present: the one the request's output names.
struct SearchContentResponse {
  std::optional<std::vector<ContentMatch>> Matches;
  std::optional<std::vector<std::string>> Files;
  std::optional<std::vector<FileMatchCount>> Counts;
  bool Truncated = false;          // more existed than max_results let through
  std::int64_t FilesSearched = 0;  // files whose content was read (not binary, not filtered out)
};
constexpr auto jsonFields(const SearchContentResponse*) {
  using R = SearchContentResponse;
  return json::fields("SearchContentResponse", field("matches", &R::Matches, json::kOmitAbsent),
                      field("files", &R::Files, json::kOmitAbsent), field("counts", &R::Counts, json::kOmitAbsent),
                      field("truncated", &R::Truncated), field("files_searched", &R::FilesSearched));
}

struct BatchDeleteRequest {
  StringList Paths;
};
constexpr auto jsonFields(const BatchDeleteRequest*) {
  return json::fields("BatchDeleteRequest", field("paths", &BatchDeleteRequest::Paths));
}

struct FileExistsResponse {
  bool Exists = false;
};
constexpr auto jsonFields(const FileExistsResponse*) {
  return json::fields("FileExistsResponse", field("exists", &FileExistsResponse::Exists));
}

// ---- command tools ----

struct ExecuteCommandRequest {
  std::string Command;
  StringList Args;
  std::string WorkDir;
  std::int64_t Timeout = 0;
};
constexpr auto jsonFields(const ExecuteCommandRequest*) {
  using R = ExecuteCommandRequest;
  return json::fields("ExecuteCommandRequest", field("command", &R::Command), field("args", &R::Args, kOmitEmpty),
                      field("work_dir", &R::WorkDir), field("timeout", &R::Timeout, kOmitEmpty));
}

struct ExecuteCommandResponse {
  bool Success = false;
  std::int64_t ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
  std::string Message;
  std::string CommandLine;
  std::string CurrentWorkDir;
  bool TimedOut = false;  // its own timeout killed it; present only when true
};
constexpr auto jsonFields(const ExecuteCommandResponse*) {
  using R = ExecuteCommandResponse;
  return json::fields("ExecuteCommandResponse", field("success", &R::Success), field("exit_code", &R::ExitCode),
                      field("stdout", &R::Stdout), field("stderr", &R::Stderr), field("message", &R::Message),
                      field("command_line", &R::CommandLine), field("current_work_dir", &R::CurrentWorkDir),
                      field("timed_out", &R::TimedOut, kOmitEmpty));
}

struct GetCommandBlacklistResponse {
  StringList Commands;
  StringList Directories;
  StringList SystemDirectories;
};
constexpr auto jsonFields(const GetCommandBlacklistResponse*) {
  using R = GetCommandBlacklistResponse;
  return json::fields("GetCommandBlacklistResponse", field("commands", &R::Commands),
                      field("directories", &R::Directories), field("system_directories", &R::SystemDirectories));
}

struct UpdateCommandBlacklistRequest {
  StringList Commands;
  StringList Directories;
};
constexpr auto jsonFields(const UpdateCommandBlacklistRequest*) {
  using R = UpdateCommandBlacklistRequest;
  return json::fields("UpdateCommandBlacklistRequest", field("commands", &R::Commands, kOmitEmpty),
                      field("directories", &R::Directories, kOmitEmpty));
}

struct GetWorkingDirectoryResponse {
  std::string WorkDir;
};
constexpr auto jsonFields(const GetWorkingDirectoryResponse*) {
  return json::fields("GetWorkingDirectoryResponse", field("work_dir", &GetWorkingDirectoryResponse::WorkDir));
}

struct ExecuteCommandAsyncRequest {
  std::string Command;
  StringList Args;
  std::string WorkDir;
  std::int64_t Timeout = 0;
  StringMap Environment;
  CommandPermissionLevel PermissionLevel = 0;
  std::string User;
  bool Interactive = false;  // stdin stays open as a pipe for write_task_input; otherwise it is empty
};
constexpr auto jsonFields(const ExecuteCommandAsyncRequest*) {
  using R = ExecuteCommandAsyncRequest;
  return json::fields("ExecuteCommandAsyncRequest", field("command", &R::Command), field("args", &R::Args, kOmitEmpty),
                      field("work_dir", &R::WorkDir), field("timeout", &R::Timeout, kOmitEmpty),
                      field("environment", &R::Environment, kOmitEmpty),
                      field("permission_level", &R::PermissionLevel, kOmitEmpty), field("user", &R::User, kOmitEmpty),
                      field("interactive", &R::Interactive, kOmitEmpty));
}

struct ExecuteCommandAsyncResponse {
  std::string TaskID;
  std::string Message;
};
constexpr auto jsonFields(const ExecuteCommandAsyncResponse*) {
  return json::fields("ExecuteCommandAsyncResponse", field("task_id", &ExecuteCommandAsyncResponse::TaskID),
                      field("message", &ExecuteCommandAsyncResponse::Message));
}

struct CommandTask {
  std::string ID;
  std::string Command;
  StringList Args;
  std::string WorkDir;
  CommandTaskStatus Status;
  Time StartTime;
  Time EndTime;
  std::int64_t ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
  std::string Error;
  std::string User;
  CommandPermissionLevel PermissionLevel = 0;
  StringMap Environment;
  bool OutputDropped = false;  // the output budget took stdout and stderr; present only when true
};
constexpr auto jsonFields(const CommandTask*) {
  using R = CommandTask;
  return json::fields("CommandTask", field("id", &R::ID), field("command", &R::Command), field("args", &R::Args),
                      field("work_dir", &R::WorkDir), field("status", &R::Status), field("start_time", &R::StartTime),
                      field("end_time", &R::EndTime), field("exit_code", &R::ExitCode), field("stdout", &R::Stdout),
                      field("stderr", &R::Stderr), field("error", &R::Error, kOmitEmpty),
                      field("user", &R::User, kOmitEmpty), field("permission_level", &R::PermissionLevel),
                      field("environment", &R::Environment), field("output_dropped", &R::OutputDropped, kOmitEmpty));
}

struct GetCommandTaskRequest {
  std::string TaskID;
};
constexpr auto jsonFields(const GetCommandTaskRequest*) {
  using R = GetCommandTaskRequest;
  return json::fields("GetCommandTaskRequest", field("task_id", &R::TaskID));
}

struct CancelCommandTaskRequest {
  std::string TaskID;
};
constexpr auto jsonFields(const CancelCommandTaskRequest*) {
  using R = CancelCommandTaskRequest;
  return json::fields("CancelCommandTaskRequest", field("task_id", &R::TaskID));
}

struct GetCommandTaskResponse {
  std::optional<CommandTask> Task;
};
constexpr auto jsonFields(const GetCommandTaskResponse*) {
  return json::fields("GetCommandTaskResponse", field("task", &GetCommandTaskResponse::Task));
}

// Output of a task read while it runs, by byte offsets that count everything the task wrote.
struct ReadTaskOutputRequest {
  std::string TaskID;
  std::int64_t StdoutOffset = 0;
  std::int64_t StderrOffset = 0;
  std::int64_t WaitSeconds = 0;   // 0-60: wait for output past the offsets or for the task's end
  std::int64_t MaxBytes = 65536;  // per stream, at least 4
};
constexpr auto jsonFields(const ReadTaskOutputRequest*) {
  using R = ReadTaskOutputRequest;
  return json::fields("ReadTaskOutputRequest", field("task_id", &R::TaskID),
                      field("stdout_offset", &R::StdoutOffset, kOmitEmpty),
                      field("stderr_offset", &R::StderrOffset, kOmitEmpty),
                      field("wait_seconds", &R::WaitSeconds, kOmitEmpty), field("max_bytes", &R::MaxBytes));
}

struct ReadTaskOutputResponse {
  std::string Stdout;
  std::string Stderr;
  std::int64_t NextStdoutOffset = 0;
  std::int64_t NextStderrOffset = 0;
  CommandTaskStatus Status;
  std::optional<std::int64_t> ExitCode;  // only once the task has finished
  bool Truncated = false;                // more output is already there past the next offsets
  std::int64_t SkippedBytes = 0;         // of both streams, dropped before they were read; present when not 0
};
constexpr auto jsonFields(const ReadTaskOutputResponse*) {
  using R = ReadTaskOutputResponse;
  return json::fields("ReadTaskOutputResponse", field("stdout", &R::Stdout), field("stderr", &R::Stderr),
                      field("next_stdout_offset", &R::NextStdoutOffset),
                      field("next_stderr_offset", &R::NextStderrOffset), field("status", &R::Status),
                      field("exit_code", &R::ExitCode, kOmitEmpty), field("truncated", &R::Truncated),
                      field("skipped_bytes", &R::SkippedBytes, kOmitEmpty));
}

// Input for a task started with interactive: true.
struct WriteTaskInputRequest {
  std::string TaskID;
  std::string Input;   // written as is
  bool Close = false;  // close the task's stdin afterwards
};
constexpr auto jsonFields(const WriteTaskInputRequest*) {
  using R = WriteTaskInputRequest;
  return json::fields("WriteTaskInputRequest", field("task_id", &R::TaskID), field("input", &R::Input),
                      field("close", &R::Close, kOmitEmpty));
}

struct WriteTaskInputResponse {
  bool Success = false;
  std::string Message;
  std::int64_t BytesWritten = 0;
  bool InputClosed = false;  // the task's stdin is closed now
};
constexpr auto jsonFields(const WriteTaskInputResponse*) {
  using R = WriteTaskInputResponse;
  return json::fields("WriteTaskInputResponse", field("success", &R::Success), field("message", &R::Message),
                      field("bytes_written", &R::BytesWritten), field("input_closed", &R::InputClosed));
}

struct CommandHistoryEntry {
  std::string ID;
  std::string Command;
  StringList Args;
  std::string WorkDir;
  Time StartTime;
  Time EndTime;
  std::int64_t Duration = 0;  // milliseconds
  std::int64_t ExitCode = 0;
  bool Success = false;
  std::string User;
  CommandPermissionLevel PermissionLevel = 0;
  StringMap Environment;
};
constexpr auto jsonFields(const CommandHistoryEntry*) {
  using R = CommandHistoryEntry;
  return json::fields("CommandHistoryEntry", field("id", &R::ID), field("command", &R::Command),
                      field("args", &R::Args), field("work_dir", &R::WorkDir), field("start_time", &R::StartTime),
                      field("end_time", &R::EndTime), field("duration", &R::Duration), field("exit_code", &R::ExitCode),
                      field("success", &R::Success), field("user", &R::User, kOmitEmpty),
                      field("permission_level", &R::PermissionLevel), field("environment", &R::Environment));
}

struct GetCommandHistoryRequest {
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
  std::string User;
};
constexpr auto jsonFields(const GetCommandHistoryRequest*) {
  using R = GetCommandHistoryRequest;
  return json::fields("GetCommandHistoryRequest", field("limit", &R::Limit, kOmitEmpty),
                      field("offset", &R::Offset, kOmitEmpty), field("user", &R::User, kOmitEmpty));
}

struct GetCommandHistoryResponse {
  std::optional<std::vector<std::shared_ptr<const CommandHistoryEntry>>> History;
  std::int64_t Total = 0;
};
constexpr auto jsonFields(const GetCommandHistoryResponse*) {
  return json::fields("GetCommandHistoryResponse", field("history", &GetCommandHistoryResponse::History),
                      field("total", &GetCommandHistoryResponse::Total));
}

struct SetPermissionLevelRequest {
  CommandPermissionLevel Level = 0;
};
constexpr auto jsonFields(const SetPermissionLevelRequest*) {
  return json::fields("SetPermissionLevelRequest", field("level", &SetPermissionLevelRequest::Level));
}

// Besides the level, what the kernel holds commands to: "landlock-abi-N" or "off", whether they
// reach the network at this level ("on", "off"), and what they read ("all", "system").
struct GetPermissionLevelResponse {
  CommandPermissionLevel Level = 0;
  std::string Containment;
  std::string Network;
  std::string Read;
};
constexpr auto jsonFields(const GetPermissionLevelResponse*) {
  return json::fields("GetPermissionLevelResponse", field("level", &GetPermissionLevelResponse::Level),
                      field("containment", &GetPermissionLevelResponse::Containment),
                      field("network", &GetPermissionLevelResponse::Network),
                      field("read", &GetPermissionLevelResponse::Read));
}

// ---- network and system tools ----

struct DownloadFileRequest {
  std::string URL;
  std::string Path;
  std::string Method;
  StringMap Headers;
  std::string Body;
  std::int64_t Timeout = 0;
  bool SkipTLSVerify = false;
};
constexpr auto jsonFields(const DownloadFileRequest*) {
  using R = DownloadFileRequest;
  return json::fields("DownloadFileRequest", field("url", &R::URL), field("path", &R::Path),
                      field("method", &R::Method, kOmitEmpty), field("headers", &R::Headers, kOmitEmpty),
                      field("body", &R::Body, kOmitEmpty), field("timeout", &R::Timeout, kOmitEmpty),
                      field("skip_tls_verify", &R::SkipTLSVerify, kOmitEmpty));
}

struct DownloadFileResponse {
  bool Success = false;
  std::string Message;
  std::string SandboxPath;
  std::string AbsolutePath;
  std::int64_t Size = 0;
  std::string ContentType;
};
constexpr auto jsonFields(const DownloadFileResponse*) {
  using R = DownloadFileResponse;
  return json::fields("DownloadFileResponse", field("success", &R::Success), field("message", &R::Message),
                      field("sandbox_path", &R::SandboxPath), field("absolute_path", &R::AbsolutePath),
                      field("size", &R::Size), field("content_type", &R::ContentType));
}

struct OSInfo {
  std::string Name;
  std::string Platform;
  std::string Family;
  std::string Version;
  std::string Architecture;
  std::string Hostname;
  std::string KernelVersion;
  std::int64_t BootTime = 0;
  std::int64_t Uptime = 0;
};
constexpr auto jsonFields(const OSInfo*) {
  using R = OSInfo;
  return json::fields("OSInfo", field("name", &R::Name), field("platform", &R::Platform), field("family", &R::Family),
                      field("version", &R::Version), field("architecture", &R::Architecture),
                      field("hostname", &R::Hostname), field("kernel_version", &R::KernelVersion, kOmitEmpty),
                      field("boot_time", &R::BootTime), field("uptime", &R::Uptime));
}

struct CPUInfo {
  std::string ModelName;
  std::string Vendor;
  std::int64_t PhysicalCores = 0;
  std::int64_t LogicalCores = 0;
  double Frequency = 0;
  std::int32_t CacheSize = 0;
  std::optional<std::vector<double>> UsagePercent;
};
constexpr auto jsonFields(const CPUInfo*) {
  using R = CPUInfo;
  return json::fields("CPUInfo", field("model_name", &R::ModelName), field("vendor", &R::Vendor),
                      field("physical_cores", &R::PhysicalCores), field("logical_cores", &R::LogicalCores),
                      field("frequency", &R::Frequency), field("cache_size", &R::CacheSize),
                      field("usage_percent", &R::UsagePercent, kOmitEmpty));
}

struct MemoryInfo {
  std::uint64_t Total = 0;
  std::uint64_t Available = 0;
  std::uint64_t Used = 0;
  double UsedPercent = 0;
  std::uint64_t SwapTotal = 0;
  std::uint64_t SwapUsed = 0;
  std::uint64_t SwapFree = 0;
};
constexpr auto jsonFields(const MemoryInfo*) {
  using R = MemoryInfo;
  return json::fields("MemoryInfo", field("total", &R::Total), field("available", &R::Available),
                      field("used", &R::Used), field("used_percent", &R::UsedPercent),
                      field("swap_total", &R::SwapTotal), field("swap_used", &R::SwapUsed),
                      field("swap_free", &R::SwapFree));
}

struct GPUInfo {
  std::int64_t Index = 0;
  std::string Name;
  std::string Vendor;
  std::string DriverVersion;
  std::uint64_t MemoryTotal = 0;
  std::uint64_t MemoryUsed = 0;
  std::uint64_t MemoryFree = 0;
  double Temperature = 0;
  double Utilization = 0;
};
constexpr auto jsonFields(const GPUInfo*) {
  using R = GPUInfo;
  return json::fields(
      "GPUInfo", field("index", &R::Index), field("name", &R::Name), field("vendor", &R::Vendor, kOmitEmpty),
      field("driver_version", &R::DriverVersion, kOmitEmpty), field("memory_total", &R::MemoryTotal, kOmitEmpty),
      field("memory_used", &R::MemoryUsed, kOmitEmpty), field("memory_free", &R::MemoryFree, kOmitEmpty),
      field("temperature", &R::Temperature, kOmitEmpty), field("utilization", &R::Utilization, kOmitEmpty));
}

struct IPAddress {
  std::string Address;
  std::string Netmask;
  std::string Family;
};
constexpr auto jsonFields(const IPAddress*) {
  return json::fields("IPAddress", field("address", &IPAddress::Address), field("netmask", &IPAddress::Netmask),
                      field("family", &IPAddress::Family));
}

struct NetworkInfo {
  std::string Name;
  std::string HardwareAddr;
  std::int64_t MTU = 0;
  StringList Flags;
  std::optional<std::vector<IPAddress>> Addresses;
  std::uint64_t BytesSent = 0;
  std::uint64_t BytesRecv = 0;
  std::uint64_t PacketsSent = 0;
  std::uint64_t PacketsRecv = 0;
  std::uint64_t Speed = 0;
};
constexpr auto jsonFields(const NetworkInfo*) {
  using R = NetworkInfo;
  return json::fields("NetworkInfo", field("name", &R::Name), field("hardware_addr", &R::HardwareAddr, kOmitEmpty),
                      field("mtu", &R::MTU), field("flags", &R::Flags, kOmitEmpty),
                      field("addresses", &R::Addresses, kOmitEmpty), field("bytes_sent", &R::BytesSent),
                      field("bytes_recv", &R::BytesRecv), field("packets_sent", &R::PacketsSent),
                      field("packets_recv", &R::PacketsRecv), field("speed", &R::Speed, kOmitEmpty));
}

struct GetSystemInfoResponse {
  OSInfo OS;
  CPUInfo CPU;
  MemoryInfo Memory;
  std::optional<std::vector<GPUInfo>> GPUs;
  std::optional<std::vector<NetworkInfo>> Networks;
};
constexpr auto jsonFields(const GetSystemInfoResponse*) {
  using R = GetSystemInfoResponse;
  return json::fields("GetSystemInfoResponse", field("os", &R::OS), field("cpu", &R::CPU), field("memory", &R::Memory),
                      field("gpus", &R::GPUs, kOmitEmpty), field("networks", &R::Networks, kOmitEmpty));
}

struct GetCurrentTimeRequest {
  std::string TimeZone;
};
constexpr auto jsonFields(const GetCurrentTimeRequest*) {
  return json::fields("GetCurrentTimeRequest", field("timezone", &GetCurrentTimeRequest::TimeZone, kOmitEmpty));
}

struct GetTimeResponse {
  std::string DateTime;
  std::string Date;
  std::string Time;
  std::string TimeZone;
  std::string TimeZoneOffset;
  std::int64_t Unix = 0;
  std::int64_t UnixMilli = 0;
  std::string Weekday;
  bool IsDST = false;
};
constexpr auto jsonFields(const GetTimeResponse*) {
  using R = GetTimeResponse;
  return json::fields(
      "GetTimeResponse", field("datetime", &R::DateTime), field("date", &R::Date), field("time", &R::Time),
      field("timezone", &R::TimeZone), field("timezone_offset", &R::TimeZoneOffset), field("unix", &R::Unix),
      field("unix_milli", &R::UnixMilli), field("weekday", &R::Weekday), field("is_dst", &R::IsDST, kOmitEmpty));
}

}  // namespace harborvault::types
