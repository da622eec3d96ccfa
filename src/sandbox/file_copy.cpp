// Copies and moves: copy, copy_file, copy_directory, move, move_file, move_directory and the two
// copy workers. Sources of moves act on the entry itself; everything else follows links that
// stay inside the sandbox.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sandbox/file_common.hpp"
#include "sandbox/service.hpp"

namespace harborvault::sandbox {

using namespace fileops;

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Where path really leads: the real path of its longest existing prefix, then the rest as
// written (what does not exist yet holds no link).
std::string realPathOf(const std::string& path) {
  std::string prefix = path;
  std::string rest;
  while (true) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(prefix.c_str(), nullptr), &std::free);
    if (real) return rest.empty() ? std::string(real.get()) : JoinPath(real.get(), rest);
    if (prefix == "/" || prefix.empty()) return path;
    std::string base(BaseName(prefix));
    rest = rest.empty() ? base : base + "/" + rest;
    prefix = ParentDir(prefix);
  }
}

// Kernel copies go in pieces of this size, so that a stopped call is noticed within one piece
// even for a file of many gigabytes.
constexpr std::size_t kKernelCopyChunk = std::size_t(64) << 20;

// Bytes from in to out: copy_file_range where the kernel can, a plain read/write loop otherwise.
// A named pipe source ends at its first empty non-blocking read.
Status copyContent(int in, int out, const std::string& source, const std::string& destination,
                   const CallContext& ctx) {
  bool kernelCopy = true;
  while (kernelCopy) {
    if (Status done = ctx.Err(); !done.ok()) return done;
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kKernelCopyChunk, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF ||
        errno == EPERM || errno == ETXTBSY) {
      kernelCopy = false;  // not offered for this pair; the offsets stay where they are
    } else if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) {
      return PathError("write", destination, errno);
    } else {
      return PathError("read", source, errno);
    }
  }
  std::vector<char> buffer(1 << 20);
  while (true) {
    if (Status done = ctx.Err(); !done.ok()) return done;
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return {};
    if (n < 0) return PathError("read", source, errno);
    if (n == 0) return {};
    if (int err = WriteAll(out, buffer.data(), static_cast<std::size_t>(n)); err != 0) {
      return PathError("write", destination, err);
    }
  }
}

}  // namespace

Status Service::copyFile(const std::string& source, const std::string& destination, const CallContext& ctx) {
  if (Status done = ctx.Err(); !done.ok()) return done;
  if (Status st = MkdirAll(ParentDir(destination), 0755); !st.ok()) {
    return Wrap("failed to create destination directory", st.error());
  }
  UniqueFD in(OpenRetry(source.c_str(), O_RDONLY | O_NONBLOCK));
  if (!in) return Wrap("failed to open source file", PathError("open", source, errno));

  // Inside a directory copy the destination's entries were never confined: a link there is
  // followed only when it stays inside the sandbox.
  UniqueFD out(OpenRetry(destination.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW, 0666));
  if (!out && errno == ELOOP) {
    Result<std::string> rel = RelativePath(sandboxDir, destination);
    if (!rel.ok()) return Wrap("failed to create destination file", rel.error());
    Result<std::string> confined = validatePath(rel.value(), LinkMode::Follow);
    if (!confined.ok()) return Wrap("failed to create destination file", confined.error());
    out = UniqueFD(OpenRetry(destination.c_str(), O_RDWR | O_CREAT | O_NONBLOCK, 0666));
  }
  if (!out) return Wrap("failed to create destination file", PathError("open", destination, errno));
  struct stat inSt, outSt;
  if (::fstat(in.get(), &inSt) != 0) return Wrap("failed to stat source file", PathError("stat", source, errno));
  if (::fstat(out.get(), &outSt) != 0) {
    return Wrap("failed to create destination file", PathError("stat", destination, errno));
  }
  // The very same file (a hard link or a link in a merged destination): emptying the destination
  // would empty the source; its content and mode are already what the copy would give.
  if (sameFile(inSt, outSt)) return {};
  if (::ftruncate(out.get(), 0) != 0) {
    return Wrap("failed to create destination file", PathError("truncate", destination, errno));
  }
  if (Status st = copyContent(in.get(), out.get(), source, destination, ctx); !st.ok()) {
    return Wrap("failed to copy file content", st.error());
  }
  if (::fstat(in.get(), &inSt) != 0) return Wrap("failed to stat source file", PathError("stat", source, errno));
  if (::fchmod(out.get(), inSt.st_mode & 07777) != 0) {
    return Wrap("failed to set file permissions", PathError("chmod", destination, errno));
  }
  if (int err = out.close(); err != 0) return Wrap("failed to copy file content", PathError("close", destination, err));
  return {};
}

Status Service::copyDir(const std::string& source, const std::string& destination, const CallContext& ctx) {
  if (Status done = ctx.Err(); !done.ok()) return done;
  struct stat st;
  if (::lstat(destination.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    Result<std::string> rel = RelativePath(sandboxDir, destination);
    Result<std::string> confined = rel.ok() ? validatePath(rel.value(), LinkMode::Follow) : rel;
    if (!confined.ok()) return Wrap("failed to create destination directory", confined.error());
  }
  if (Status made = MkdirAll(destination, 0755); !made.ok()) {
    return Wrap("failed to create destination directory", made.error());
  }

  // Read and classify every entry first, then close the directory: the descriptor is not held
  // across the recursion, so depth costs no descriptors.
  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  {
    UniqueFD dir(OpenRetry(source.c_str(), O_RDONLY | O_DIRECTORY));
    if (!dir) return Wrap("failed to read source directory", PathError("open", source, errno));
    std::vector<char> buffer;
    std::string arena;
    std::vector<DirEntry> listed;
    if (int err = ReadDirEntries(dir.get(), buffer, arena, listed); err != 0) {
      return Wrap("failed to read source directory", PathError("readdirent", source, err));
    }
    entries.reserve(listed.size());
    for (const DirEntry& e : listed) {
      unsigned char type = e.type;
      if (type == DT_UNKNOWN) {
        std::string name(e.name);
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
      }
      entries.push_back(Entry{std::string(e.name), type});
    }
  }

  for (const Entry& e : entries) {
    if (Status done = ctx.Err(); !done.ok()) return done;
    std::string from = source + "/" + e.name;
    std::string to = destination + "/" + e.name;
    if (e.type == DT_DIR) {
      if (Status s = copyDir(from, to, ctx); !s.ok()) return s;
      continue;
    }
    if (e.type != DT_LNK) {
      if (Status s = copyFile(from, to, ctx); !s.ok()) return s;
      continue;
    }
    // A link: its target's content is copied when it is a file inside the sandbox. A link that
    // leaves the sandbox, dangles or names a directory is left out, so one such link neither
    // leaks outside content nor stops the rest of the copy.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(from.c_str(), nullptr), &std::free);
    if (!real || !IsWithin(real.get(), sandboxReal) || ::stat(real.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
      logger.Warn("skipped symbolic link", {{"path", from}});
      continue;
    }
    if (Status s = copyFile(real.get(), to, ctx); !s.ok()) return s;
  }
  return {};
}

namespace {

// What copy, copy_file and copy_directory check once both paths are resolved: the same path or
// the same existing file is refused, then the source must exist. Returns the source's stat.
Result<struct stat> inspectCopy(const std::string& src, const std::string& dst) {
  if (src == dst) return Error("source and destination cannot be the same");
  struct stat srcSt, dstSt;
  const bool srcOK = ::stat(src.c_str(), &srcSt) == 0;
  const int srcErr = errno;
  if (srcOK && ::stat(dst.c_str(), &dstSt) == 0 && sameFile(srcSt, dstSt)) {
    return Error("source and destination cannot be the same");
  }
  if (!srcOK) {
    if (srcErr == ENOENT) return Error("file not found");
    return Wrap("failed to stat source", PathError("stat", src, srcErr));
  }
  return srcSt;
}

// A directory copied into itself would copy its own output again at every level.
Status refuseCopyIntoItself(const std::string& src, const std::string& dst) {
  if (IsWithin(realPathOf(dst), realPathOf(src))) return Error("cannot copy a directory into itself");
  return {};
}


}  // namespace

namespace {

// Which kind of source an operation insists on.
enum class SourceKind { Any, File, Directory };

// What sets the three copies apart: the kind of source they insist on, the Info event and the
// success text.
struct CopyFlavour {
  SourceKind source;
  const char* event;
  const char* success;
};

Result<OperationResponse> copyEntry(Service& service, const std::string& source, const std::string& destination,
                                    const CopyFlavour& flavour, const CallContext& ctx) {
  Result<std::string> src = service.validatePath(source, LinkMode::Follow);
  if (!src.ok()) return src.error();
  Result<std::string> dst = service.validatePath(destination, LinkMode::Follow);
  if (!dst.ok()) return dst.error();
  Result<struct stat> info = inspectCopy(*src, *dst);
  if (!info.ok()) return info.error();
  const bool isDir = S_ISDIR(info->st_mode);
  if (flavour.source == SourceKind::File && isDir) return Error("source is a directory, use copy_directory instead");
  if (flavour.source == SourceKind::Directory && !isDir) return Error("source is a file, use copy_file instead");
  if (isDir) {
    if (Status st = refuseCopyIntoItself(*src, *dst); !st.ok()) return st.error();
    if (Status st = service.copyDir(*src, *dst, ctx); !st.ok()) return st.error();
  } else if (Status st = service.copyFile(*src, *dst, ctx); !st.ok()) {
    return st.error();
  }
  service.GetLogger().Info(flavour.event, {{"source", *src}, {"destination", *dst}});
  return OperationResponse{.Success = true, .Message = flavour.success};
}

}  // namespace

Result<OperationResponse> Service::Copy(const CopyRequest& req, const CallContext& ctx) {
  if (req.Source.empty()) return Error("source path cannot be empty");
  if (req.Destination.empty()) return Error("destination path cannot be empty");
  if (req.Source == req.Destination) return Error("source and destination cannot be the same");
  return copyEntry(*this, req.Source, req.Destination, {SourceKind::Any, "copied", "file copied successfully"}, ctx);
}

Result<OperationResponse> Service::CopyFile(const CopyFileRequest& req, const CallContext& ctx) {
  if (req.Source.empty() || req.Destination.empty()) return Error("source and destination are required");
  return copyEntry(*this, req.Source, req.Destination,
                   {SourceKind::File, "file copied", "file copied successfully"}, ctx);
}

Result<OperationResponse> Service::CopyDirectory(const CopyDirectoryRequest& req, const CallContext& ctx) {
  if (req.Source.empty() || req.Destination.empty()) return Error("source and destination are required");
  return copyEntry(*this, req.Source, req.Destination,
                   {SourceKind::Directory, "directory copied", "directory copied successfully"}, ctx);
}

namespace {

// What sets the three moves apart: whether (and which) kind of source they insist on, the context of
// a rename failure, the Info event and the success text.
struct MoveFlavour {
  SourceKind source;
  const char* failure;
  const char* event;
  const char* success;
};

Result<OperationResponse> moveEntry(Service& service, const std::string& source, const std::string& destination,
                                    const MoveFlavour& flavour) {
  // The source is the entry itself (a link moves as a link); the destination may lead through links
  // as long as they stay inside.
  Result<std::string> src = service.validatePath(source, LinkMode::NoFollow);
  if (!src.ok()) return src.error();
  Result<std::string> dst = service.validatePath(destination, LinkMode::Follow);
  if (!dst.ok()) return dst.error();
  if (flavour.source != SourceKind::Any) {
    // The entry itself decides what a move source is: a link, even to a directory, moves as a file.
    Result<struct stat> info = InspectEntry(*src, "failed to stat source");
    if (!info.ok()) return info.error();
    const bool isDir = S_ISDIR(info->st_mode);
    if (flavour.source == SourceKind::File && isDir) {
      return Error("source is a directory, use move_directory instead");
    }
    if (flavour.source == SourceKind::Directory && !isDir) {
      return Error("source is a file, use move_file instead");
    }
  }
  if (Status st = MkdirAll(ParentDir(*dst), 0755); !st.ok()) {
    return Wrap("failed to create destination directory", st.error());
  }
  if (Status st = RenamePath(*src, *dst); !st.ok()) return Wrap(flavour.failure, st.error());
  service.GetLogger().Info(flavour.event, {{"source", *src}, {"destination", *dst}});
  return OperationResponse{.Success = true, .Message = flavour.success};
}

}  // namespace

Result<OperationResponse> Service::Move(const MoveRequest& req) {
  if (req.Source.empty()) return Error("source path cannot be empty");
  if (req.Destination.empty()) return Error("destination path cannot be empty");
  if (req.Source == req.Destination) return Error("source and destination cannot be the same");
  // Not inspected first: a missing source fails in the rename.
  return moveEntry(*this, req.Source, req.Destination,
                   {SourceKind::Any, "failed to move", "moved", "file moved successfully"});
}

Result<OperationResponse> Service::MoveFile(const MoveFileRequest& req) {
  if (req.Source.empty() || req.Destination.empty()) return Error("source and destination are required");
  return moveEntry(*this, req.Source, req.Destination,
                   {SourceKind::File, "failed to move file", "file moved", "file moved successfully"});
}

Result<OperationResponse> Service::MoveDirectory(const MoveDirectoryRequest& req) {
  if (req.Source.empty() || req.Destination.empty()) return Error("source and destination are required");
  return moveEntry(*this, req.Source, req.Destination,
                   {SourceKind::Directory, "failed to move directory", "directory moved",
                    "directory moved successfully"});
}

}  // namespace harborvault::sandbox
