/*
 * Runs json::Pretouch once for each record type in a fixed list and reports how many failed, with
 * the first error. The list is a template argument pack, so it is settled at compile time and the
 * calls need no table or registration at run time. Failures are only counted here; what to do
 * about them is left to the caller.
 */
#include "types/pretouch.hpp"

#include "types/config.hpp"
#include "types/mcp.hpp"
#include "types/records.hpp"
#include "types/schema.hpp"

namespace harborvault::types {
namespace {

// The fold over the comma operator calls one lambda per type, strictly left to right, so "first"
// means first in the list.
template <class... R>
PretouchResult pretouchEach() {
  PretouchResult result;
  (
      [&] {
        Status st = json::Pretouch<R>();
        if (!st.ok()) {
          // The old count is tested, so only the first failure stores its error: with two failures
          // the count goes 0, 1, 2 and the second error is dropped.
          if (result.failed++ == 0) result.first = st.error();
        }
      }(),
      ...);
  return result;
}

}  // namespace

PretouchResult PretouchAll() {
  // A new wire record must be added here by hand, or it is not warmed up.
  return pretouchEach<
      FileInfo, CreateFileRequest, CreateDirRequest, ReadFileRequest, WriteFileRequest, DeleteRequest,
      DeleteFileRequest, DeleteDirectoryRequest, CopyRequest, CopyFileRequest, CopyDirectoryRequest, MoveRequest,
      MoveFileRequest, MoveDirectoryRequest, GetCurrentTimeRequest, ListDirRequest, SearchRequest, BatchDeleteRequest,
      FileStatRequest, FileExistsRequest, ExecuteCommandRequest, GetCommandBlacklistRequest,
      UpdateCommandBlacklistRequest, GetWorkingDirectoryRequest, ChangeDirectoryRequest, ExecuteCommandAsyncRequest,
      GetCommandTaskRequest, CancelCommandTaskRequest, GetCommandHistoryRequest, ClearCommandHistoryRequest,
      SetPermissionLevelRequest, GetPermissionLevelRequest, GetSystemInfoRequest, DownloadFileRequest,
      FileExistsResponse, ReadFileResponse, ReadMultipleFilesRequest, ReadMultipleFilesResponse, FileContent,
      DirectoryTreeRequest, DirectoryTreeResponse, TreeNode, ListDirResponse, SearchResponse, DownloadFileResponse,
      OperationResponse, GetTimeResponse, ExecuteCommandResponse, GetCommandBlacklistResponse,
      GetWorkingDirectoryResponse, ExecuteCommandAsyncResponse, GetCommandTaskResponse, GetCommandHistoryResponse,
      GetPermissionLevelResponse, GetSystemInfoResponse, CommandHistoryEntry, CommandTask, OSInfo, CPUInfo, MemoryInfo,
      GPUInfo, NetworkInfo, IPAddress, ServerConfig, HTTPConfig, SSEConfig, MCPRequest, MCPResponse, MCPError,
      MCPToolsListRequest, MCPToolsCallRequest, MCPInitializeRequest, SSEMessage, JSONSchema, Property, Items,
      SearchContentRequest, SearchContentResponse, ContentMatch, FileMatchCount, ReadTaskOutputRequest,
      ReadTaskOutputResponse, WriteTaskInputRequest, WriteTaskInputResponse, FileEdit, EditFileRequest,
      EditFileResponse>();
}

}  // namespace harborvault::types
