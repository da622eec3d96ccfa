// Copies and moves: copy, copy_file, copy_directory, move, move_file, move_directory and the two
// copy workers. Sources of moves act on the entry itself; everything else follows links that
// stay inside the sandbox. Every path is resolved beneath the root descriptor; a directory copy
// then descends by descriptor (O_NOFOLLOW), and each destination entry is resolved beneath the
// root again, so a link swapped into either tree meanwhile cannot lead the copy out.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/confine/beneath.hpp"
#include "sandbox/files/common.hpp"
#include "sandbox/service.hpp"

namespace harborvault::sandbox {

using namespace confine;
using namespace files;

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Kernel copies go in pieces of this size, so that a stopped call is noticed within one piece
// even for a file of many gigabytes.
constexpr std::size_t kKernelCopyChunk = std::size_t(64) << 20;

// Bytes from in to out: copy_file_range where the kernel can, a plain read/write loop otherwise.
// A named pipe source ends at its first empty non-blocking read.
Status copyContent(int in, int out, const std::string& source, const std::string& destination, const CallContext& ctx) {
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

// Opens the source of one file copy; its failures carry the errno (or are the refusal).
using SourceOpener = std::function<Result<UniqueFD>()>;

// The two copy workers on one root descriptor.
class Copier {
 public:
  Copier(const Service& service, const Beneath& b, const CallContext& ctx) : service(service), b(b), ctx(ctx) {}

  // One file: the destination's parent made, the source opened by openSource (its errors carry
  // the errno), then the destination opened beneath the root, links that stay inside followed.
  Status file(const SourceOpener& openSource, const std::string& source, const ClientPath& dst) {
    if (Status done = ctx.Err(); !done.ok()) return done;
    if (!dst.rel.empty()) {
      if (Result<UniqueFD> parent = b.mkdirAll(dst, ParentRel(dst.rel)); !parent.ok()) {
        return Wrap("failed to create destination directory", parent.error());
      }
    }
    Result<UniqueFD> in = openSource();
    if (!in.ok()) {
      if (in.error().Is(ErrOutsideSandbox())) return Wrap("failed to open source file", in.error());
      return Wrap("failed to open source file", PathError("open", source, ErrnoOf(in.error())));
    }
    // Inside a directory copy the destination's entries were never looked at: a link there is
    // followed only while it stays inside the sandbox.
    Result<UniqueFD> out = b.open(dst, O_RDWR | O_CREAT | O_NONBLOCK, Last::Follow, 0666);
    if (!out.ok()) {
      if (out.error().Is(ErrOutsideSandbox())) return Wrap("failed to create destination file", out.error());
      return Wrap("failed to create destination file", PathError("open", dst.abs, ErrnoOf(out.error())));
    }
    struct stat inSt, outSt;
    if (::fstat(in->get(), &inSt) != 0) return Wrap("failed to stat source file", PathError("stat", source, errno));
    if (::fstat(out->get(), &outSt) != 0) {
      return Wrap("failed to create destination file", PathError("stat", dst.abs, errno));
    }
    // The very same file (a hard link or a link in a merged destination): emptying the destination
    // would empty the source; its content and mode are already what the copy would give.
    if (sameFile(inSt, outSt)) return {};
    if (::ftruncate(out->get(), 0) != 0) {
      return Wrap("failed to create destination file", PathError("truncate", dst.abs, errno));
    }
    if (Status st = copyContent(in->get(), out->get(), source, dst.abs, ctx); !st.ok()) {
      return Wrap("failed to copy file content", st.error());
    }
    if (::fstat(in->get(), &inSt) != 0) return Wrap("failed to stat source file", PathError("stat", source, errno));
    if (::fchmod(out->get(), inSt.st_mode & 07777) != 0) {
      return Wrap("failed to set file permissions", PathError("chmod", dst.abs, errno));
    }
    if (int err = out->close(); err != 0) {
      return Wrap("failed to copy file content", PathError("close", dst.abs, err));
    }
    return {};
  }

  // The directory open at dir (src names it) into dst, made with its missing ancestors.
  Status directory(int dir, const ClientPath& src, const ClientPath& dst, int depth) {
    if (Status done = ctx.Err(); !done.ok()) return done;
    if (Result<UniqueFD> made = b.mkdirAll(dst, dst.rel); !made.ok()) {
      return Wrap("failed to create destination directory", made.error());
    }
    std::vector<char> buffer;
    std::string arena;
    std::vector<DirEntry> listed;
    if (int err = ReadDirEntries(dir, buffer, arena, listed); err != 0) {
      return Wrap("failed to read source directory", PathError("readdirent", src.abs, err));
    }
    // The names are kept apart from the buffer, which the levels below reuse.
    struct Entry {
      std::string name;
      unsigned char type;
    };
    std::vector<Entry> entries;
    entries.reserve(listed.size());
    for (const DirEntry& e : listed) {
      unsigned char type = e.type;
      if (type == DT_UNKNOWN) {
        std::string name(e.name);
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
      }
      entries.push_back(Entry{std::string(e.name), type});
    }

    for (const Entry& e : entries) {
      if (Status done = ctx.Err(); !done.ok()) return done;
      ClientPath from = ChildPath(src, e.name);
      ClientPath to = ChildPath(dst, e.name);
      to.requested = to.rel;  // a destination link leading out is a violation worth a log line
      if (e.type == DT_DIR) {
        // O_NOFOLLOW: an entry swapped for a link since it was listed is not descended into.
        int fd =
            depth < kMaxTreeDepth ? util::OpenAtRetry(dir, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW) : -1;
        if (fd < 0) {
          int err = depth < kMaxTreeDepth ? errno : ENAMETOOLONG;
          return Wrap("failed to read source directory", PathError("open", from.abs, err));
        }
        UniqueFD child(fd);
        if (Status s = directory(child.get(), from, to, depth + 1); !s.ok()) return s;
        count();
        continue;
      }
      if (e.type != DT_LNK) {
        auto open = [&]() -> Result<UniqueFD> {
          int fd = util::OpenAtRetry(dir, e.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
          if (fd < 0) return PathError("open", from.abs, errno);
          return UniqueFD(fd);
        };
        if (Status s = file(open, from.abs, to); !s.ok()) return s;
        count();
        continue;
      }
      // A link: its target's content is copied when it is a file inside the sandbox. A link that
      // leaves the sandbox, dangles or names a directory is left out, so one such link neither
      // leaks outside content nor stops the rest of the copy. Resolved beneath the root, so the
      // file read is the one that was checked.
      Result<UniqueFD> target = b.open(from, O_RDONLY | O_NONBLOCK);
      struct stat st;
      if (!target.ok() || ::fstat(target->get(), &st) != 0 || S_ISDIR(st.st_mode)) {
        service.GetLogger().Warn("skipped symbolic link", {{"path", from.abs}});
        continue;
      }
      auto open = [&]() -> Result<UniqueFD> { return std::move(target); };
      if (Status s = file(open, from.abs, to); !s.ok()) return s;
      count();
    }
    return {};
  }

 private:
  // One more entry copied, reported as progress.
  void count() {
    ++copied;
    if (ctx.WantsProgress()) {
      ctx.Progress(static_cast<double>(copied), std::nullopt, "copied " + std::to_string(copied) + " entries");
    }
  }

  const Service& service;
  const Beneath& b;
  const CallContext& ctx;
  std::uint64_t copied = 0;
};

// A path the workers were given as an absolute path under the root.
Result<ClientPath> underRoot(const Service& service, const std::string& abs) {
  Result<std::string> rel = RelativePath(service.SandboxDir(), abs);
  if (!rel.ok() || rel.value().rfind("..", 0) == 0) return ErrOutsideSandbox();
  return ClientPath{rel.value(), abs, rel.value() == "." ? std::string() : rel.value()};
}

// Both ends of a copy, under a root opened (re-created if need be) for it.
struct CopyEnds {
  ClientPath src;
  ClientPath dst;
  Beneath b;
};

Result<CopyEnds> openCopyEnds(const Service& service, const std::string& source, const std::string& destination) {
  Result<ClientPath> src = underRoot(service, source);
  if (!src.ok()) return src.error();
  Result<ClientPath> dst = underRoot(service, destination);
  if (!dst.ok()) return dst.error();
  Result<Beneath> b = Beneath::Open(service, true);
  if (!b.ok()) return Wrap("failed to create destination directory", b.error());
  return CopyEnds{std::move(src.value()), std::move(dst.value()), std::move(b.value())};
}

}  // namespace

Status Service::copyFile(const std::string& source, const std::string& destination, const CallContext& ctx) {
  Result<CopyEnds> ends = openCopyEnds(*this, source, destination);
  if (!ends.ok()) return ends.error();
  CopyEnds& e = ends.value();
  Copier copier(*this, e.b, ctx);
  return copier.file([&] { return e.b.open(e.src, O_RDONLY | O_NONBLOCK); }, e.src.abs, e.dst);
}

Status Service::copyDir(const std::string& source, const std::string& destination, const CallContext& ctx) {
  Result<CopyEnds> ends = openCopyEnds(*this, source, destination);
  if (!ends.ok()) return ends.error();
  CopyEnds& e = ends.value();
  Result<UniqueFD> dir = e.b.open(e.src, O_RDONLY | O_DIRECTORY);
  if (!dir.ok()) {
    if (dir.error().Is(ErrOutsideSandbox())) return dir.error();
    return Wrap("failed to read source directory", PathError("open", e.src.abs, ErrnoOf(dir.error())));
  }
  Copier copier(*this, e.b, ctx);
  return copier.directory(dir->get(), e.src, e.dst, 0);
}

namespace {

// A directory copied into itself would copy its own output again at every level. Looks from the
// nearest existing directory at or above dst up to the root, by "..", for the source directory.
Status refuseCopyIntoItself(const Beneath& b, const struct stat& srcSt, const ClientPath& dst) {
  struct stat rootSt, st;
  if (::fstat(b.root(), &rootSt) != 0) return {};
  UniqueFD cur;
  for (std::string rel = dst.rel;; rel = std::string(ParentRel(rel))) {
    ClientPath at{"", b.display(rel), rel};
    Result<UniqueFD> fd = b.open(at, O_PATH | O_DIRECTORY);
    if (fd.ok()) {
      cur = std::move(fd).value();
      break;
    }
    if (rel.empty()) return {};
  }
  for (int depth = 0; depth <= kMaxTreeDepth; ++depth) {
    if (::fstat(cur.get(), &st) != 0) return {};
    if (sameFile(st, srcSt)) return Error("cannot copy a directory into itself");
    if (sameFile(st, rootSt)) return {};
    UniqueFD up(util::OpenAtRetry(cur.get(), "..", O_PATH | O_DIRECTORY));
    if (!up) return {};
    struct stat upSt;
    if (::fstat(up.get(), &upSt) != 0 || sameFile(upSt, st)) return {};  // the file system's top
    cur = std::move(up);
  }
  return {};
}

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
  Result<ClientPath> src = service.confinePath(source);
  if (!src.ok()) return src.error();
  Result<ClientPath> dst = service.confinePath(destination);
  if (!dst.ok()) return dst.error();
  Result<Beneath> b = Beneath::Open(service);
  // Both paths are resolved (and refused when they lead out) before anything else is said.
  Result<UniqueFD> srcFd = b.ok() ? b->open(*src, O_PATH) : Result<UniqueFD>(b.error());
  if (!srcFd.ok() && srcFd.error().Is(ErrOutsideSandbox())) return srcFd.error();
  Result<UniqueFD> dstFd = b.ok() ? b->open(*dst, O_PATH) : Result<UniqueFD>(b.error());
  if (!dstFd.ok() && dstFd.error().Is(ErrOutsideSandbox())) return dstFd.error();
  if (src->abs == dst->abs) return Error("source and destination cannot be the same");
  struct stat srcSt, dstSt;
  int srcErr = srcFd.ok() ? (::fstat(srcFd->get(), &srcSt) == 0 ? 0 : errno) : ErrnoOf(srcFd.error());
  if (srcErr == 0 && dstFd.ok() && ::fstat(dstFd->get(), &dstSt) == 0 && sameFile(srcSt, dstSt)) {
    return Error("source and destination cannot be the same");
  }
  if (srcErr != 0) {
    if (srcErr == ENOENT) return Error("file not found");
    return Wrap("failed to stat source", PathError("stat", src->abs, srcErr));
  }
  const bool isDir = S_ISDIR(srcSt.st_mode);
  if (flavour.source == SourceKind::File && isDir) return Error("source is a directory, use copy_directory instead");
  if (flavour.source == SourceKind::Directory && !isDir) return Error("source is a file, use copy_file instead");
  Copier copier(service, *b, ctx);
  if (isDir) {
    if (Status st = refuseCopyIntoItself(*b, srcSt, *dst); !st.ok()) return st.error();
    // The directory checked above, read through its own descriptor.
    UniqueFD dir(util::OpenAtRetry(srcFd->get(), ".", O_RDONLY | O_DIRECTORY));
    if (!dir) return Wrap("failed to read source directory", PathError("open", src->abs, errno));
    if (Status st = copier.directory(dir.get(), *src, *dst, 0); !st.ok()) return st.error();
  } else if (Status st = copier.file([&] { return b->open(*src, O_RDONLY | O_NONBLOCK); }, src->abs, *dst); !st.ok()) {
    return st.error();
  }
  service.GetLogger().Info(flavour.event, {{"source", src->abs}, {"destination", dst->abs}});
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
  return copyEntry(*this, req.Source, req.Destination, {SourceKind::File, "file copied", "file copied successfully"},
                   ctx);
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
  Result<ClientPath> src = service.confinePath(source);
  if (!src.ok()) return src.error();
  Result<ClientPath> dst = service.confinePath(destination);
  if (!dst.ok()) return dst.error();
  // The plain move makes the destination's parent before it looks at the source, and with it a
  // root that delete of "." removed; the others inspect the source first.
  Result<Beneath> b = Beneath::Open(service, flavour.source == SourceKind::Any);
  std::optional<ParentEntry> from;
  int fromErr = 0;
  if (!b.ok()) {
    fromErr = ErrnoOf(b.error());
  } else if (!src->rel.empty()) {
    Result<ParentEntry> parent = b->parent(*src);
    if (!parent.ok() && parent.error().Is(ErrOutsideSandbox())) return parent.error();
    if (parent.ok()) {
      from = std::move(parent).value();
    } else {
      fromErr = ErrnoOf(parent.error());
    }
  }
  if (b.ok()) {
    Result<UniqueFD> there = b->open(*dst, O_PATH);
    if (!there.ok() && there.error().Is(ErrOutsideSandbox())) return there.error();
  }
  if (flavour.source != SourceKind::Any) {
    // The entry itself decides what a move source is: a link, even to a directory, moves as a file.
    struct stat st;
    if (fromErr == 0 && ::fstatat(from ? from->dir.get() : b->root(), from ? from->name.c_str() : "", &st,
                                  from ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH) != 0) {
      fromErr = errno;
    }
    if (fromErr == ENOENT) return Error("file not found");
    if (fromErr != 0) return Wrap("failed to stat source", PathError("lstat", src->abs, fromErr));
    const bool isDir = S_ISDIR(st.st_mode);
    if (flavour.source == SourceKind::File && isDir) {
      return Error("source is a directory, use move_directory instead");
    }
    if (flavour.source == SourceKind::Directory && !isDir) {
      return Error("source is a file, use move_file instead");
    }
  }
  if (!b.ok()) return Wrap("failed to create destination directory", b.error());
  Result<UniqueFD> toDir = b->mkdirAll(*dst, ParentRel(dst->rel));
  if (!toDir.ok()) {
    if (toDir.error().Is(ErrOutsideSandbox())) return toDir.error();
    return Wrap("failed to create destination directory", toDir.error());
  }
  const std::string both = src->abs + " " + dst->abs;
  // The root has no entry to rename: moving it below itself is what rename(2) calls invalid,
  // and onto itself it is an existing directory.
  if (src->rel.empty()) return Wrap(flavour.failure, PathError("rename", both, dst->rel.empty() ? EEXIST : EINVAL));
  if (!from) return Wrap(flavour.failure, PathError("rename", both, fromErr));
  if (dst->rel.empty()) return Wrap(flavour.failure, PathError("rename", both, EEXIST));
  const std::string toName(dst->rel.substr(ParentRel(dst->rel).empty() ? 0 : ParentRel(dst->rel).size() + 1));
  if (Status st = RenameAt(from->dir.get(), from->name, toDir->get(), toName, src->abs, dst->abs); !st.ok()) {
    return Wrap(flavour.failure, st.error());
  }
  service.GetLogger().Info(flavour.event, {{"source", src->abs}, {"destination", dst->abs}});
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
  return moveEntry(
      *this, req.Source, req.Destination,
      {SourceKind::Directory, "failed to move directory", "directory moved", "directory moved successfully"});
}

}  // namespace harborvault::sandbox
