// Creating, reading, writing, deleting and describing single entries of the sandbox.
// Copies and moves live in copy.cpp, listing and searching in search.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/confine/beneath.hpp"
#include "sandbox/constants.hpp"
#include "sandbox/files/common.hpp"
#include "sandbox/files/read.hpp"
#include "sandbox/service.hpp"

namespace harborvault::sandbox {

using namespace confine;
using namespace files;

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

// Where writing a whole file failed: create_file words the two steps differently. A refusal
// because the path leads outside is neither step and is returned as it stands.
struct WriteFailure {
  enum Step { Open, Write, Refused } step;
  Error error;
};

// Opens p beneath the root for writing with the given creation mode, emptying it, and writes all
// of content. O_NONBLOCK keeps a named pipe without a reader from holding the calling thread
// forever; it changes nothing for regular files.
std::optional<WriteFailure> writeWhole(const Beneath& b, const ClientPath& p, const std::string& content,
                                       int accessFlags, mode_t mode) {
  Result<UniqueFD> fd = b.open(p, accessFlags | O_CREAT | O_TRUNC | O_NONBLOCK, Last::Follow, mode);
  if (!fd.ok()) {
    if (fd.error().Is(ErrOutsideSandbox())) return WriteFailure{WriteFailure::Refused, fd.error()};
    return WriteFailure{WriteFailure::Open, PathError("open", p.abs, ErrnoOf(fd.error()))};
  }
  if (!content.empty()) {
    if (int err = WriteAll(fd->get(), content.data(), content.size()); err != 0) {
      return WriteFailure{WriteFailure::Write, PathError("write", p.abs, err)};
    }
  }
  // A failed close can mean lost data (network file systems report write-back errors there).
  if (int err = fd->close(); err != 0) return WriteFailure{WriteFailure::Write, PathError("close", p.abs, err)};
  return std::nullopt;
}

// The root for an operation that creates: a root that delete of "." removed is made again, and
// the parent directory of p with its missing ancestors. A refusal comes back as it stands, any
// other failure wrapped in context.
Result<Beneath> prepareParent(const Service& service, const ClientPath& p, std::string_view context) {
  Result<Beneath> b = Beneath::Open(service, true);
  if (!b.ok()) return Wrap(context, b.error());
  if (!p.rel.empty()) {
    Result<UniqueFD> parent = b->mkdirAll(p, ParentRel(p.rel));
    if (!parent.ok()) {
      if (parent.error().Is(ErrOutsideSandbox())) return parent.error();
      return Wrap(context, parent.error());
    }
  }
  return b;
}

// The entry p names itself, links not followed, with the directory holding it (none for the
// root): "file not found" when nothing is there, any other failure wrapped in failureContext.
struct Entry {
  struct stat st;
  std::optional<ParentEntry> parent;
};
Result<Entry> inspectEntry(const Service& service, const ClientPath& p, std::string_view failureContext) {
  Result<Beneath> b = Beneath::Open(service);
  auto failed = [&](int err) -> Error {
    if (err == ENOENT) return Error("file not found");
    return Wrap(failureContext, PathError("lstat", p.abs, err));
  };
  if (!b.ok()) return failed(ErrnoOf(b.error()));
  Entry entry;
  if (p.rel.empty()) {
    if (::fstat(b->root(), &entry.st) != 0) return failed(errno);
    return entry;
  }
  Result<ParentEntry> parent = b->parent(p);
  if (!parent.ok()) {
    if (parent.error().Is(ErrOutsideSandbox())) return parent.error();
    return failed(ErrnoOf(parent.error()));
  }
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
  entry.parent = std::move(parent).value();
  return entry;
}

// rmdir's answer for a root that is kept: 0 when it is empty (as if removed and made again),
// -1 with ENOTEMPTY when it is not.
int keptRootEmpty(const std::string& root) {
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return -1;
  bool empty = true;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  if (empty) return 0;
  errno = ENOTEMPTY;
  return -1;
}

// Removes what p names and everything below it, beneath the root; the root itself goes by its
// own name (delete of "." removes it, and creating anything makes it again). A path that does
// not exist is success. A refusal comes back as ErrOutsideSandbox().
Status removeTree(const Service& service, const ClientPath& p, const CallContext& ctx) {
  if (p.rel.empty()) return service.KeepsRoot() ? RemoveContents(p.abs, ctx) : RemoveAll(p.abs, ctx);
  Result<Beneath> b = Beneath::Open(service);
  if (!b.ok()) {
    int err = ErrnoOf(b.error());
    return err == ENOENT ? Status() : b.error();
  }
  Result<ParentEntry> parent = b->parent(p);
  if (!parent.ok()) {
    if (parent.error().Is(ErrOutsideSandbox())) return parent.error();
    int err = ErrnoOf(parent.error());
    if (err == ENOENT) return {};  // no parent, so no entry either
    // A name below a file: the entry cannot be there, but it cannot be "removed" either.
    if (err == ENOTDIR) return PathError("unlinkat", p.abs, ENOTDIR);
    return PathError("open", ParentDir(p.abs), err);
  }
  return RemoveAllAt(parent->dir.get(), parent->name, p.abs, ctx);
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
  Result<ClientPath> path = confinePath(req.Path);
  if (!path.ok()) return path.error();
  Result<Beneath> b = prepareParent(*this, *path, "failed to create parent directory");
  if (!b.ok()) return b.error();
  if (auto failure = writeWhole(*b, *path, req.Content, O_RDWR, 0666)) {
    if (failure->step == WriteFailure::Refused) return failure->error;
    return Wrap(failure->step == WriteFailure::Open ? "failed to create file" : "failed to write content",
                failure->error);
  }
  logger.Info("file created", {{"path", path->abs}});
  return OperationResponse{.Success = true, .Message = "file created successfully"};
}

Result<OperationResponse> Service::CreateDir(const CreateDirRequest& req) {
  if (req.Path.empty()) return Error("invalid path");
  Result<ClientPath> path = confinePath(req.Path);
  if (!path.ok()) return path.error();
  Result<Beneath> b = Beneath::Open(*this, true);
  if (!b.ok()) return Wrap("failed to create directory", b.error());
  if (Result<UniqueFD> made = b->mkdirAll(*path, path->rel); !made.ok()) {
    if (made.error().Is(ErrOutsideSandbox())) return made.error();
    return Wrap("failed to create directory", made.error());
  }
  logger.Info("directory created", {{"path", path->abs}});
  return OperationResponse{.Success = true, .Message = "directory created successfully"};
}

Result<ReadFileResponse> Service::ReadFile(const ReadFileRequest& req, const CallContext& ctx) {
  Result<OpenedFile> file = OpenForReading(*this, req.Path);
  if (!file.ok()) return file.error();
  const auto limit = static_cast<std::size_t>(maxReadBytes.load());
  if (req.Offset || req.Limit) return ReadLines(file.value(), req.Offset, req.Limit, limit, ctx);
  Result<std::string> content = ReadWhole(file.value(), limit);
  if (!content.ok()) return content.error();
  return ReadFileResponse{.Content = std::move(content).value()};
}

Result<OperationResponse> Service::WriteFile(const WriteFileRequest& req) {
  if (Status st = validateWriteFileRequest(req); !st.ok()) return st.error();
  Result<ClientPath> path = confinePath(req.Path);
  if (!path.ok()) return path.error();
  Result<Beneath> b = prepareParent(*this, *path, "failed to create parent directory");
  if (!b.ok()) return b.error();
  if (auto failure = writeWhole(*b, *path, req.Content, O_WRONLY, 0644)) {
    if (failure->step == WriteFailure::Refused) return failure->error;
    return Wrap("failed to write file", failure->error);
  }
  logger.Info("file written", {{"path", path->abs}});
  return OperationResponse{.Success = true, .Message = "file written successfully"};
}

Result<OperationResponse> Service::Delete(const DeleteRequest& req, const CallContext& ctx) {
  if (req.Path.empty()) return Error("invalid path");
  Result<ClientPath> path = confinePath(req.Path);
  if (!path.ok()) return path.error();
  if (Status st = removeTree(*this, *path, ctx); !st.ok()) {
    if (st.error().Is(ErrOutsideSandbox())) return st.error();
    return Wrap("failed to delete", st.error());
  }
  logger.Info("deleted", {{"path", path->abs}});
  return OperationResponse{.Success = true, .Message = "file deleted successfully"};
}

Result<OperationResponse> Service::DeleteFile(const DeleteFileRequest& req) {
  if (req.Path.empty()) return Error("path is required");
  Result<ClientPath> path = confinePath(req.Path);
  if (!path.ok()) return path.error();
  // The entry itself decides: a link, even to a directory, is a file here and only the link goes.
  Result<Entry> entry = inspectEntry(*this, *path, "failed to stat file");
  if (!entry.ok()) return entry.error();
  if (S_ISDIR(entry->st.st_mode)) return Error("path is a directory, use delete_directory instead");
  // unlinkat without AT_REMOVEDIR never removes a directory, so an entry swapped for one
  // meanwhile is refused, not emptied. Only the root has no parent, and it is a directory.
  const ParentEntry& parent = *entry->parent;
  if (::unlinkat(parent.dir.get(), parent.name.c_str(), 0) != 0) {
    return Wrap("failed to delete file", PathError("remove", path->abs, errno));
  }
  logger.Info("file deleted", {{"path", path->abs}});
  return OperationResponse{.Success = true, .Message = "file deleted successfully"};
}

Result<OperationResponse> Service::DeleteDirectory(const DeleteDirectoryRequest& req, const CallContext& ctx) {
  if (req.Path.empty()) return Error("path is required");
  Result<ClientPath> path = confinePath(req.Path);
  if (!path.ok()) return path.error();
  Result<Entry> entry = inspectEntry(*this, *path, "failed to stat directory");
  if (!entry.ok()) return entry.error();
  if (!S_ISDIR(entry->st.st_mode)) return Error("path is a file, use delete_file instead");
  if (req.Recursive) {
    Status rm = entry->parent ? RemoveAllAt(entry->parent->dir.get(), entry->parent->name, path->abs, ctx)
                : KeepsRoot() ? RemoveContents(path->abs, ctx)
                              : RemoveAll(path->abs, ctx);
    if (!rm.ok()) return Wrap("failed to delete directory", rm.error());
  } else {
    // The root goes by its own name, as delete of "." removes it.
    int rc = entry->parent ? ::unlinkat(entry->parent->dir.get(), entry->parent->name.c_str(), AT_REMOVEDIR)
             : KeepsRoot() ? keptRootEmpty(path->abs)
                           : ::rmdir(path->abs.c_str());
    if (rc != 0) {
      return Wrap("failed to delete directory (directory may not be empty, use recursive=true)",
                  PathError("remove", path->abs, errno));
    }
  }
  logger.Info("directory deleted", {{"path", path->abs}, {"recursive", req.Recursive}});
  return OperationResponse{.Success = true, .Message = "directory deleted successfully"};
}

Result<OperationResponse> Service::BatchDelete(const BatchDeleteRequest& req, const CallContext& ctx) {
  if (Status st = validateBatchDeleteRequest(req); !st.ok()) return st.error();
  std::vector<std::string> failed;
  for (const std::string& p : *req.Paths) {
    // A stopped call is not one more failed path: the paths after it were never tried.
    if (Status done = ctx.Err(); !done.ok()) return done.error();
    Result<ClientPath> path = confinePath(p);
    Status st = path.ok() ? removeTree(*this, *path, ctx) : Status(path.error());
    if (!st.ok() && (!path.ok() || st.error().Is(ErrOutsideSandbox()))) {
      failed.push_back(p);
      logger.Warn("failed to validate path", {{"path", p}, {"error", st.error()}});
      continue;
    }
    if (!st.ok()) {
      if (st.error().Is(ErrCanceled()) || st.error().Is(ErrDeadlineExceeded())) return st.error();
      failed.push_back(p);
      logger.Warn("failed to delete", {{"path", path->abs}, {"error", st.error()}});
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
  Result<ClientPath> path = confinePath(req.Path);
  if (!path.ok()) return path.error();
  Result<Beneath> b = Beneath::Open(*this);
  Result<UniqueFD> fd = b.ok() ? b->open(*path, O_PATH) : Result<UniqueFD>(b.error());
  struct stat st;
  int err = fd.ok() ? (::fstat(fd->get(), &st) == 0 ? 0 : errno) : ErrnoOf(fd.error());
  if (!fd.ok() && fd.error().Is(ErrOutsideSandbox())) return fd.error();
  if (err != 0) {
    if (err == ENOENT) return Error("file not found");
    return Wrap("failed to stat file", PathError("stat", path->abs, err));
  }
  return MakeFileInfo(std::string(BaseName(path->abs)), path->rel.empty() ? std::string(".") : path->rel, st);
}

Result<FileExistsResponse> Service::FileExists(const FileExistsRequest& req) {
  if (req.Path.empty()) return Error("invalid path");
  Result<ClientPath> path = confinePath(req.Path);
  if (!path.ok()) return path.error();
  Result<Beneath> b = Beneath::Open(*this);
  Result<UniqueFD> fd = b.ok() ? b->open(*path, O_PATH) : Result<UniqueFD>(b.error());
  if (fd.ok()) return FileExistsResponse{.Exists = true};
  if (fd.error().Is(ErrOutsideSandbox())) return fd.error();
  // "a.txt/x" under a file cannot exist either; only a failure to look (no access) says nothing.
  const int err = ErrnoOf(fd.error());
  const bool missing = err == ENOENT || err == ENOTDIR;
  return FileExistsResponse{.Exists = !missing};
}

}  // namespace harborvault::sandbox
