// edit_file: exact replacements in one file, answered with a unified diff. The text work is in
// text/edit.cpp and unified_diff.cpp; here the file is found beneath the root, read within the read
// limit, and replaced whole (a new file renamed over it) or, when other hard links share it,
// rewritten where it is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "sandbox/confine/beneath.hpp"
#include "sandbox/constants.hpp"
#include "sandbox/files/common.hpp"
#include "sandbox/service.hpp"
#include "sandbox/text/edit.hpp"
#include "sandbox/text/unified_diff.hpp"
#include "util/random.hpp"

namespace harborvault::sandbox {

using namespace confine;
using namespace files;
using namespace text;

namespace {

constexpr std::string_view kFailed = "failed to edit file";

Error changedMeanwhile(const std::string& abs) {
  return Wrap(kFailed, Error(abs + " changed while it was being edited; nothing was written"));
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Nothing wrote to it since it was read: same file, same size, same modification time.
bool unchanged(const struct stat& read, const struct stat& now) {
  return sameFile(read, now) && read.st_size == now.st_size && read.st_mtim.tv_sec == now.st_mtim.tv_sec &&
         read.st_mtim.tv_nsec == now.st_mtim.tv_nsec;
}

// The whole of a regular file of the given size; a file that grew meanwhile is read to its end,
// as long as it stays within limit.
Result<std::string> readWhole(int fd, std::size_t size, std::size_t limit, const std::string& abs) {
  std::string content(size, '\0');
  std::size_t got = 0;
  while (true) {
    if (got == content.size()) {
      if (content.size() > limit) break;
      content.resize(content.size() + 4096);
    }
    ssize_t n = ::pread(fd, content.data() + got, content.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wrap(kFailed, PathError("read", abs, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  return content;
}

// The directory entry of the file the descriptor fd (with status st) reached through p: p's own
// entry, or, when p is a link, the entry of the file it leads to, found from the path the kernel
// keeps for fd and resolved beneath the root again. Checked to name that same file.
Result<ParentEntry> entryOf(const Beneath& b, const Service::ClientPath& p, int fd, const struct stat& st,
                            const std::string& sandboxDir, const std::string& sandboxReal) {
  auto at = [&](const Service::ClientPath& q) -> Result<ParentEntry> {
    Result<ParentEntry> parent = b.parent(q);
    if (!parent.ok()) return parent.error();
    struct stat now;
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(st, now)) {
      return Error("not the file read");
    }
    return parent;
  };
  Result<ParentEntry> direct = at(p);
  if (direct.ok() || direct.error().Is(ErrOutsideSandbox())) return direct;

  char target[4096];
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(proc.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) {
    return Wrap(kFailed, Error("cannot find the file " + p.abs + " leads to"));
  }
  Result<std::string> rel = RelativePath(sandboxReal, std::string_view(target, static_cast<std::size_t>(n)));
  if (!rel.ok() || rel.value() == ".." || rel.value().rfind("../", 0) == 0) return ErrOutsideSandbox();
  Service::ClientPath real{"", JoinPath(sandboxDir, rel.value()), rel.value()};
  Result<ParentEntry> found = at(real);
  if (!found.ok() && !found.error().Is(ErrOutsideSandbox())) return changedMeanwhile(p.abs);
  return found;
}

// A name for the new content beside the file, unlikely to be taken; O_EXCL makes sure.
Result<std::string> temporaryName() {
  Result<std::string> hex = util::RandomHex(8);
  if (!hex.ok()) return hex.error();
  return ".hv-edit-" + hex.value() + ".tmp";
}

// The new content under a temporary name in the file's directory, with the file's mode (and
// owner, where the server may give it), on disk before it is renamed over the file: a crash
// leaves the old file or the new one, never an empty one. Extended attributes are not carried.
Status replaceWhole(const ParentEntry& entry, const struct stat& st, const std::string& content,
                    const std::string& abs) {
  Result<std::string> tmp = temporaryName();
  if (!tmp.ok()) return Wrap(kFailed, tmp.error());
  const int dir = entry.dir.get();
  UniqueFD fd(util::OpenAtRetry(dir, tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  if (!fd) return Wrap(kFailed, PathError("create temporary file beside", abs, errno));
  auto fail = [&](const Error& e) -> Status {
    ::unlinkat(dir, tmp->c_str(), 0);
    return Wrap(kFailed, e);
  };
  struct stat made;
  if (::fstat(fd.get(), &made) == 0 && (made.st_uid != st.st_uid || made.st_gid != st.st_gid)) {
    // Giving a file away needs privilege; keeping at least the group often does not.
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) (void)::fchown(fd.get(), static_cast<uid_t>(-1), st.st_gid);
  }
  // After the owner: a change of owner clears the set-id bits.
  if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail(PathError("chmod", abs, errno));
  if (int err = WriteAll(fd.get(), content.data(), content.size()); err != 0) return fail(PathError("write", abs, err));
  if (::fsync(fd.get()) != 0) return fail(PathError("sync", abs, errno));
  if (int err = fd.close(); err != 0) return fail(PathError("close", abs, err));
  struct stat now;
  if (::fstatat(dir, entry.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !unchanged(st, now)) {
    ::unlinkat(dir, tmp->c_str(), 0);
    return changedMeanwhile(abs);
  }
  if (::renameat(dir, tmp->c_str(), dir, entry.name.c_str()) != 0) return fail(PathError("rename", abs, errno));
  return {};
}

// The new content written over the old in the file itself, so that every hard link to it sees
// the change; not atomic, as a rename would leave the other links with the old file.
Status rewriteInPlace(int fd, const std::string& content, const std::string& abs) {
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wrap(kFailed, PathError("write", abs, errno));
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) return Wrap(kFailed, PathError("truncate", abs, errno));
  if (::fsync(fd) != 0) return Wrap(kFailed, PathError("sync", abs, errno));
  return {};
}

}  // namespace

Result<EditFileResponse> Service::EditFile(const EditFileRequest& req) {
  if (req.Path.empty()) return Error("invalid path");
  if (req.Path.size() > kMaxPathLength) {
    return Error("path length exceeds maximum allowed length of " + std::to_string(kMaxPathLength));
  }
  if (Status st = CheckEdits(req.Edits); !st.ok()) return st.error();
  Result<ClientPath> path = confinePath(req.Path);
  if (!path.ok()) return path.error();
  const std::string& abs = path->abs;

  Result<Beneath> b = Beneath::Open(*this);
  Result<UniqueFD> opened = b.ok() ? b->open(*path, O_RDONLY | O_NONBLOCK | O_NOCTTY) : Result<UniqueFD>(b.error());
  if (!opened.ok()) return OpenFailure(opened.error(), kFailed, abs);
  const int fd = opened->get();
  struct stat st;
  if (::fstat(fd, &st) != 0) return Wrap(kFailed, PathError("stat", abs, errno));
  if (S_ISDIR(st.st_mode)) return Wrap(kFailed, PathError("read", abs, EISDIR));
  if (!S_ISREG(st.st_mode)) return Wrap(kFailed, Error(abs + " is not a regular file"));
  const auto limit = static_cast<std::size_t>(maxReadBytes.load());
  auto overLimit = [&](std::string_view size) {
    return Wrap(kFailed, Error("file is " + std::string(size) + " bytes, over the read limit of " +
                               std::to_string(limit) + " bytes; the server's -max-read-bytes option sets the limit"));
  };
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return overLimit(std::to_string(st.st_size));
  Result<std::string> before = readWhole(fd, static_cast<std::size_t>(st.st_size), limit, abs);
  if (!before.ok()) return before.error();
  if (before->size() > limit) return overLimit("more than " + std::to_string(limit));

  Result<EditedText> edited = ApplyEdits(*before, req.Edits, limit);
  if (!edited.ok()) return edited.error();
  EditFileResponse resp{.Diff = UnifiedDiff(*before, edited->text, edited->changes, path->rel),
                        .Replacements = edited->replacements};
  if (req.DryRun) return resp;

  Result<ParentEntry> entry = entryOf(*b, *path, fd, st, sandboxDir, sandboxReal);
  if (!entry.ok()) return entry.error();
  // Opened for writing even where the content is renamed into place: a file the server may not
  // write is refused here, as write_file refuses it.
  UniqueFD writable(
      util::OpenAtRetry(entry->dir.get(), entry->name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!writable) return Wrap(kFailed, PathError("open", abs, errno));
  struct stat now;
  if (::fstat(writable.get(), &now) != 0 || !unchanged(st, now)) return changedMeanwhile(abs);
  Status written = now.st_nlink > 1 ? rewriteInPlace(writable.get(), edited->text, abs)
                                    : replaceWhole(*entry, st, edited->text, abs);
  if (!written.ok()) return written.error();
  logger.Info("file edited", {{"path", abs}, {"replacements", resp.Replacements}});
  return resp;
}

}  // namespace harborvault::sandbox
