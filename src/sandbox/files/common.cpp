/*
 * Shared helpers that describe, list, write, rename and delete file system entries, reporting
 * failures as errno values or path errors. Deletion is the main flow: RemoveAll tries a plain
 * unlink, then opens the parent directory and goes through RemoveAllAt into the recursive
 * removeAllFrom, which RemoveContents enters directly for each child. The recursion works on
 * directory descriptors, using full paths only for error texts. One RemoveState per call carries
 * the read buffer and the progress count through all levels.
 */
#include "sandbox/files/common.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace harborvault::sandbox::files {

// Type and special-bit letters come first, then nine permission characters. A lone '-' stands in
// only when no letter was written: a regular file with 0644 gives "-rw-r--r--", with 04755
// "urwxr-xr-x", and a directory with 01777 "dtrwxrwxrwx". A character device gets two letters, so
// 0620 gives "Dcrw--w----".
std::string ModeString(mode_t mode) {
  std::string out;
  out.reserve(12);
  switch (mode & S_IFMT) {
    case S_IFDIR:
      out.push_back('d');
      break;
    case S_IFLNK:
      out.push_back('L');
      break;
    case S_IFBLK:
      out.push_back('D');
      break;
    case S_IFCHR:
      out.push_back('D');
      break;  // with 'c' below
    case S_IFIFO:
      out.push_back('p');
      break;
    case S_IFSOCK:
      out.push_back('S');
      break;
    default:
      break;
  }
  if (mode & S_ISUID) out.push_back('u');
  if (mode & S_ISGID) out.push_back('g');
  if ((mode & S_IFMT) == S_IFCHR) out.push_back('c');
  if (mode & S_ISVTX) out.push_back('t');
  if (out.empty()) out.push_back('-');
  static constexpr char kRWX[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out.push_back(mode & (1u << (8 - i)) ? kRWX[i] : '-');
  return out;
}

types::FileInfo MakeFileInfo(std::string name, std::string path, const struct stat& st) {
  using namespace std::chrono;
  sys_time<nanoseconds> mtime{seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)};
  return types::FileInfo{.Name = std::move(name),
                         .Path = std::move(path),
                         .Size = static_cast<std::int64_t>(st.st_size),
                         .IsDir = S_ISDIR(st.st_mode),
                         .Mode = ModeString(st.st_mode),
                         .ModTime = Time::InLocalZone(mtime)};
}

// Lists the directory from the descriptor's current offset, without "." and "..", sorted by byte
// value. Returns 0 or an errno, and entries stays empty on failure. The names are views into
// arena, so arena must outlive entries and stay unmodified while they are used; buffer is only
// scratch space and may be reused at once.
int ReadDirEntries(int dirfd, std::vector<char>& buffer, std::string& arena, std::vector<DirEntry>& entries) {
  struct Slot {
    std::size_t offset, length;
    unsigned char type;
  };
  // Offsets rather than views while reading, because appending to arena can reallocate it and
  // would leave earlier views dangling. The views are made once arena has stopped growing.
  std::vector<Slot> slots;
  arena.clear();
  entries.clear();
  if (buffer.size() < 65536) buffer.resize(65536);
  while (true) {
    ssize_t n = ::getdents64(dirfd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    for (ssize_t pos = 0; pos < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buffer.data() + pos);
      // Advanced before the dot check, so that its continue moves on to the next record instead of
      // looping on the same one.
      pos += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      std::size_t length = std::char_traits<char>::length(name);
      slots.push_back(Slot{arena.size(), length, d->d_type});
      arena.append(name, length);
    }
  }
  entries.reserve(slots.size());
  for (const Slot& s : slots) entries.push_back(DirEntry{std::string_view(arena).substr(s.offset, s.length), s.type});
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return 0;
}

// Repeats after short writes and signals until everything is written. Returns 0 or the errno; on
// failure part of the data may already be in the file. A non-blocking descriptor that cannot take
// more yields EAGAIN rather than a wait.
int WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

namespace {

struct RemoveState {
  std::vector<char> buffer;  // shared: a directory is read whole before its entries are removed
  const CallContext& ctx;
  std::uint64_t removed = 0;  // entries gone so far, reported as progress

  void count() {
    ++removed;
    if (ctx.WantsProgress()) {
      ctx.Progress(static_cast<double>(removed), std::nullopt, "deleted " + std::to_string(removed) + " entries");
    }
  }
};

// Removes name inside the open directory parent; display is its full path for error texts.
Status removeAllFrom(int parent, const std::string& name, const std::string& display, RemoveState& state, int depth) {
  if (Status done = state.ctx.Err(); !done.ok()) return done;
  // Unlinking first avoids a stat: files and links go in one call, and the errno tells whether a
  // directory may be in the way. An entry already gone counts as success but not as progress.
  if (::unlinkat(parent, name.c_str(), 0) == 0) {
    state.count();
    return {};
  }
  if (errno == ENOENT) return {};
  int unlinkErr = errno;
  // EISDIR: a directory whose content goes first. EPERM/EACCES: the parent may forbid the unlink
  // while the entry is a directory whose content we can still clear; anything else is final.
  if (unlinkErr != EISDIR && unlinkErr != EPERM && unlinkErr != EACCES) {
    return PathError("unlinkat", display, unlinkErr);
  }
  // Every level holds a descriptor and a stack frame; no client path can name anything deeper.
  if (depth >= kMaxTreeDepth) return PathError("unlinkat", display, ENAMETOOLONG);
  Status firstErr;
  {
    UniqueFD dir(util::OpenAtRetry(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!dir) {
      if (errno == ENOENT) return {};
      // Not a directory after all, so the refused unlink is the real failure and its saved errno
      // is reported, not that of this open.
      if (errno == ENOTDIR || errno == ELOOP) return PathError("unlinkat", display, unlinkErr);
      // Not final yet: an unreadable directory may still be empty, and then the AT_REMOVEDIR call
      // below succeeds.
      firstErr = PathError("openfdat", display, errno);
    } else {
      std::string arena;
      std::vector<DirEntry> entries;
      // The names are copied into this level's own arena, which lets the recursion below overwrite
      // the shared buffer without disturbing the entries still to be visited.
      if (int err = ReadDirEntries(dir.get(), state.buffer, arena, entries); err != 0) {
        if (err == ENOENT) return {};
        return PathError("readdirent", display, err);
      }
      for (const DirEntry& e : entries) {
        std::string child(e.name);
        Status st = removeAllFrom(dir.get(), child, display + "/" + child, state, depth + 1);
        // A stopped call unwinds at once; other failures only keep the first and go on.
        if (Status done = state.ctx.Err(); !done.ok()) return done;
        if (!st.ok() && firstErr.ok()) firstErr = st;
      }
    }
  }
  // Tried even after a child failed. If the directory goes, nothing is left and the earlier error
  // is dropped; otherwise that first error is returned, as it explains more than a "not empty"
  // here.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) {
    state.count();
    return {};
  }
  if (errno == ENOENT) return {};
  if (!firstErr.ok()) return firstErr;
  return PathError("unlinkat", display, errno);
}

}  // namespace

Status RemoveAll(const std::string& path, const CallContext& ctx) {
  if (path.empty()) return {};
  if (Status done = ctx.Err(); !done.ok()) return done;
  // Settles files, links and missing entries without opening the parent. No progress is reported
  // on this path.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  std::string parentPath = ParentDir(path);
  UniqueFD parent(util::OpenRetry(parentPath.c_str(), O_RDONLY | O_DIRECTORY));
  if (!parent) {
    if (errno == ENOENT) return {};  // no parent, so no entry either
    // A name below a file: the entry cannot be there, but it cannot be "removed" either.
    if (errno == ENOTDIR) return PathError("unlinkat", path, ENOTDIR);
    return PathError("open", parentPath, errno);
  }
  return RemoveAllAt(parent.get(), std::string(BaseName(path)), path, ctx);
}

// Empties the directory but keeps it; a missing one counts as already empty. Children start at
// depth 1, the same depth they have when RemoveAllAt starts from the directory itself. A failed
// child does not stop its siblings, and the first error is returned at the end.
Status RemoveContents(const std::string& path, const CallContext& ctx) {
  if (Status done = ctx.Err(); !done.ok()) return done;
  UniqueFD dir(util::OpenRetry(path.c_str(), O_RDONLY | O_DIRECTORY));
  if (!dir) return errno == ENOENT ? Status() : PathError("open", path, errno);
  RemoveState state{{}, ctx};
  std::string arena;
  std::vector<DirEntry> entries;
  if (int err = ReadDirEntries(dir.get(), state.buffer, arena, entries); err != 0) {
    return PathError("readdirent", path, err);
  }
  Status firstErr;
  for (const DirEntry& e : entries) {
    std::string child(e.name);
    Status st = removeAllFrom(dir.get(), child, path + "/" + child, state, 1);
    if (Status done = ctx.Err(); !done.ok()) return done;
    if (!st.ok() && firstErr.ok()) firstErr = st;
  }
  return firstErr;
}

// The caller keeps ownership of parent, which must stay open during the call.
Status RemoveAllAt(int parent, const std::string& name, const std::string& display, const CallContext& ctx) {
  if (Status done = ctx.Err(); !done.ok()) return done;
  RemoveState state{{}, ctx};
  return removeAllFrom(parent, name, display, state, 0);
}

Status RenameAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName, const std::string& from,
                const std::string& to) {
  const std::string both = from + " " + to;
  struct stat toSt, fromSt;
  // An existing directory as destination is refused with EEXIST, since renameat would silently
  // replace an empty one. Links are not followed here, so a link to a directory is replaced like a
  // file. The source is looked up as well, so that a missing source is reported as such and not as
  // EEXIST.
  if (::fstatat(toDir, toName.c_str(), &toSt, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(toSt.st_mode)) {
    if (::fstatat(fromDir, fromName.c_str(), &fromSt, AT_SYMLINK_NOFOLLOW) != 0) {
      return PathError("rename", both, errno);
    }
    // Only a case-only rename on a case-insensitive system names one directory twice.
    if (from == to || fromSt.st_dev != toSt.st_dev || fromSt.st_ino != toSt.st_ino) {
      return PathError("rename", both, EEXIST);
    }
  }
  if (::renameat(fromDir, fromName.c_str(), toDir, toName.c_str()) != 0) return PathError("rename", both, errno);
  return {};
}

// Purely textual: "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives ".".
std::string ParentDir(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Returns a view into path, so the caller's string must outlive it. The root is its own base name;
// a path ending in a slash, such as "/a/", gives an empty name.
std::string_view BaseName(std::string_view path) {
  if (path == "/") return path;
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace harborvault::sandbox::files
