// Creating, reading, writing, deleting and describing single entries of the sandbox.
// Copies and moves live in file_copy.cpp, listing and searching in file_search.cpp.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/constants.hpp"
#include "sandbox/file_common.hpp"
#include "sandbox/service.hpp"

namespace harborvault::sandbox {

using namespace fileops;

namespace {

Status validateContentRequest(const std::string& path, const std::string& content) {
  if (path.empty()) return Error("invalid path");
  if (path.size() > kMaxPathLength) {
    return Error("path length exceeds maximum allowed length of " + std::to_string(kMaxPathLength));
  }
  if (content.size() > kMaxContentSize) {
    return Error("content size exceeds maximum allowed size of " + std::to_string(kMaxContentSize) + " bytes");
  }
  return {};
}

// Where writing a whole file failed: create_file words the two steps differently.
struct WriteFailure {
  enum Step { Open, Write } step;
  Error error;
};

// Opens path for writing with the given creation mode, emptying it, and writes all of content.
// O_NONBLOCK keeps a named pipe without a reader from holding the calling thread forever; it
// changes nothing for regular files.
std::optional<WriteFailure> writeWhole(const std::string& path, const std::string& content, int accessFlags,
                                       mode_t mode) {
  UniqueFD fd(OpenRetry(path.c_str(), accessFlags | O_CREAT | O_TRUNC | O_NONBLOCK, mode));
  if (!fd) return WriteFailure{WriteFailure::Open, PathError("open", path, errno)};
  if (!content.empty()) {
    if (int err = WriteAll(fd.get(), content.data(), content.size()); err != 0) {
      return WriteFailure{WriteFailure::Write, PathError("write", path, err)};
    }
  }
  // A failed close can mean lost data (network file systems report write-back errors there).
  if (int err = fd.close(); err != 0) return WriteFailure{WriteFailure::Write, PathError("close", path, err)};
  return std::nullopt;
}

// Sizes s to n bytes. Fresh memory is faulted in one 4 KiB page at a time, which for a file of
// many megabytes costs more than reading it; asking for huge pages on the region first turns
// tens of thousands of faults into a few dozen. Only advice: without huge pages nothing changes.
void sizeForContent(std::string& s, std::size_t n) {
  constexpr std::size_t kHugePage = std::size_t(2) << 20;
  if (n >= 2 * kHugePage) {  // room for at least one whole aligned huge page
    s.reserve(n);
    auto begin = reinterpret_cast<std::uintptr_t>(s.data());
    std::uintptr_t lo = (begin + kHugePage - 1) & ~(kHugePage - 1);
    std::uintptr_t hi = (begin + n) & ~(kHugePage - 1);
    if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
  }
  s.resize(n);
}

}  // namespace

Status Service::validateCreateFileRequest(const CreateFileRequest& req) const {
  return validateContentRequest(req.Path, req.Content);
}

Status Service::validateWriteFileRequest(const WriteFileRequest& req) const {
  return validateContentRequest(req.Path, req.Content);
}

Status Service::validateBatchDeleteRequest(const BatchDeleteRequest& req) const {
  if (!req.Paths || req.Paths->empty()) return Error("paths list cannot be empty");
  if (req.Paths->size() > kMaxBatchSize) {
    return Error("batch delete count exceeds maximum allowed count of " + std::to_string(kMaxBatchSize));
  }
  for (std::size_t i = 0; i < req.Paths->size(); ++i) {
    const std::string& p = (*req.Paths)[i];
    if (p.empty()) return Error("path at index " + std::to_string(i) + " cannot be empty");
    if (p.size() > kMaxPathLength) {
      return Error("path at index " + std::to_string(i) + " exceeds maximum allowed length of " +
                   std::to_string(kMaxPathLength));
    }
  }
  return {};
}

Result<OperationResponse> Service::CreateFile(const CreateFileRequest& req) {
  if (Status st = validateCreateFileRequest(req); !st.ok()) return st.error();
  Result<std::string> path = validatePath(req.Path, LinkMode::Follow);
  if (!path.ok()) return path.error();
  if (Status st = MkdirAll(ParentDir(*path), 0755); !st.ok()) {
    return Wrap("failed to create parent directory", st.error());
  }
  if (auto failure = writeWhole(*path, req.Content, O_RDWR, 0666)) {
    return Wrap(failure->step == WriteFailure::Open ? "failed to create file" : "failed to write content",
                failure->error);
  }
  logger.Info("file created", {{"path", *path}});
  return OperationResponse{.Success = true, .Message = "file created successfully"};
}

Result<OperationResponse> Service::CreateDir(const CreateDirRequest& req) {
  if (req.Path.empty()) return Error("invalid path");
  Result<std::string> path = validatePath(req.Path, LinkMode::Follow);
  if (!path.ok()) return path.error();
  if (Status st = MkdirAll(*path, 0755); !st.ok()) return Wrap("failed to create directory", st.error());
  logger.Info("directory created", {{"path", *path}});
  return OperationResponse{.Success = true, .Message = "directory created successfully"};
}

Result<ReadFileResponse> Service::ReadFile(const ReadFileRequest& req) {
  if (req.Path.empty()) return Error("invalid path");
  Result<std::string> path = validatePath(req.Path, LinkMode::Follow);
  if (!path.ok()) return path.error();
  // Non-blocking so that a named pipe answers with what it holds instead of waiting for a writer.
  UniqueFD fd(OpenRetry(path->c_str(), O_RDONLY | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return Error("file not found");
    return Wrap("failed to read file", PathError("open", *path, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Wrap("failed to read file", PathError("stat", *path, errno));
  if (S_ISDIR(st.st_mode)) return Wrap("failed to read file", PathError("read", *path, EISDIR));

  // Sized once from fstat; a file that grows meanwhile is read to its end all the same.
  ReadFileResponse resp;
  std::string& content = resp.Content;
  sizeForContent(content, S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  std::size_t got = 0;
  while (true) {
    if (got == content.size()) {
      // Probe with a small read before growing the buffer: the usual answer is end of file.
      char probe[4096];
      ssize_t n = ::read(fd.get(), probe, sizeof probe);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n < 0) return Wrap("failed to read file", PathError("read", *path, errno));
      if (n == 0) break;
      content.resize(got + std::max<std::size_t>(got, 65536));
      std::copy(probe, probe + n, content.data() + got);
      got += static_cast<std::size_t>(n);
      continue;
    }
    ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) return Wrap("failed to read file", PathError("read", *path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  return resp;
}

Result<OperationResponse> Service::WriteFile(const WriteFileRequest& req) {
  if (Status st = validateWriteFileRequest(req); !st.ok()) return st.error();
  Result<std::string> path = validatePath(req.Path, LinkMode::Follow);
  if (!path.ok()) return path.error();
  if (Status st = MkdirAll(ParentDir(*path), 0755); !st.ok()) {
    return Wrap("failed to create parent directory", st.error());
  }
  if (auto failure = writeWhole(*path, req.Content, O_WRONLY, 0644)) {
    return Wrap("failed to write file", failure->error);
  }
  logger.Info("file written", {{"path", *path}});
  return OperationResponse{.Success = true, .Message = "file written successfully"};
}

Result<OperationResponse> Service::Delete(const DeleteRequest& req, const CallContext& ctx) {
  if (req.Path.empty()) return Error("invalid path");
  Result<std::string> path = validatePath(req.Path, LinkMode::NoFollow);
  if (!path.ok()) return path.error();
  if (Status st = RemoveAll(*path, ctx); !st.ok()) return Wrap("failed to delete", st.error());
  logger.Info("deleted", {{"path", *path}});
  return OperationResponse{.Success = true, .Message = "file deleted successfully"};
}

Result<OperationResponse> Service::DeleteFile(const DeleteFileRequest& req) {
  if (req.Path.empty()) return Error("path is required");
  Result<std::string> path = validatePath(req.Path, LinkMode::NoFollow);
  if (!path.ok()) return path.error();
  // The entry itself decides: a link, even to a directory, is a file here and only the link goes.
  Result<struct stat> st = InspectEntry(*path, "failed to stat file");
  if (!st.ok()) return st.error();
  if (S_ISDIR(st->st_mode)) return Error("path is a directory, use delete_directory instead");
  // unlink never removes a directory, so an entry swapped for one meanwhile is refused, not emptied.
  if (::unlink(path->c_str()) != 0) return Wrap("failed to delete file", PathError("remove", *path, errno));
  logger.Info("file deleted", {{"path", *path}});
  return OperationResponse{.Success = true, .Message = "file deleted successfully"};
}

Result<OperationResponse> Service::DeleteDirectory(const DeleteDirectoryRequest& req, const CallContext& ctx) {
  if (req.Path.empty()) return Error("path is required");
  Result<std::string> path = validatePath(req.Path, LinkMode::NoFollow);
  if (!path.ok()) return path.error();
  Result<struct stat> st = InspectEntry(*path, "failed to stat directory");
  if (!st.ok()) return st.error();
  if (!S_ISDIR(st->st_mode)) return Error("path is a file, use delete_file instead");
  if (req.Recursive) {
    if (Status rm = RemoveAll(*path, ctx); !rm.ok()) return Wrap("failed to delete directory", rm.error());
  } else if (::rmdir(path->c_str()) != 0) {
    return Wrap("failed to delete directory (directory may not be empty, use recursive=true)",
                PathError("remove", *path, errno));
  }
  logger.Info("directory deleted", {{"path", *path}, {"recursive", req.Recursive}});
  return OperationResponse{.Success = true, .Message = "directory deleted successfully"};
}

Result<OperationResponse> Service::BatchDelete(const BatchDeleteRequest& req, const CallContext& ctx) {
  if (Status st = validateBatchDeleteRequest(req); !st.ok()) return st.error();
  std::vector<std::string> failed;
  for (const std::string& p : *req.Paths) {
    // A stopped call is not one more failed path: the paths after it were never tried.
    if (Status done = ctx.Err(); !done.ok()) return done.error();
    Result<std::string> path = validatePath(p, LinkMode::NoFollow);
    if (!path.ok()) {
      failed.push_back(p);
      logger.Warn("failed to validate path", {{"path", p}, {"error", path.error()}});
      continue;
    }
    if (Status st = RemoveAll(*path, ctx); !st.ok()) {
      if (st.error().Is(ErrCanceled()) || st.error().Is(ErrDeadlineExceeded())) return st.error();
      failed.push_back(p);
      logger.Warn("failed to delete", {{"path", *path}, {"error", st.error()}});
    }
  }
  if (!failed.empty()) {
    std::string list;
    for (const std::string& f : failed) {
      if (!list.empty()) list.push_back(' ');
      list += f;
    }
    return OperationResponse{.Success = false,
                             .Message = "failed to delete " + std::to_string(failed.size()) + " paths: [" + list + "]"};
  }
  logger.Info("batch delete completed", {{"count", static_cast<std::int64_t>(req.Paths->size())}});
  return OperationResponse{.Success = true, .Message = "operation completed successfully"};
}

Result<FileInfo> Service::FileStat(const FileStatRequest& req) {
  if (req.Path.empty()) return Error("invalid path");
  Result<std::string> path = validatePath(req.Path, LinkMode::Follow);
  if (!path.ok()) return path.error();
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) return Error("file not found");
    return Wrap("failed to stat file", PathError("stat", *path, errno));
  }
  Result<std::string> rel = RelativePath(sandboxDir, *path);
  return MakeFileInfo(std::string(BaseName(*path)), rel.ok() ? rel.value() : req.Path, st);
}

Result<FileExistsResponse> Service::FileExists(const FileExistsRequest& req) {
  if (req.Path.empty()) return Error("invalid path");
  Result<std::string> path = validatePath(req.Path, LinkMode::Follow);
  if (!path.ok()) return path.error();
  struct stat st;
  if (::stat(path->c_str(), &st) == 0) return FileExistsResponse{.Exists = true};
  // "a.txt/x" under a file cannot exist either; only a failure to look (no access) says nothing.
  const bool missing = errno == ENOENT || errno == ENOTDIR;
  return FileExistsResponse{.Exists = !missing};
}

}  // namespace harborvault::sandbox
