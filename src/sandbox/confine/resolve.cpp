#include "sandbox/confine/resolve.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

namespace harborvault::sandbox::confine {

namespace {

using util::OpenAtRetry;
using util::UniqueFD;

// openat2 answers EAGAIN when a rename raced its ".." handling; past this many, walk instead.
constexpr int kMaxOpenat2Retries = 16;
// A last component swapped between a link and a file while we look at it: try again, but not forever.
constexpr int kMaxLastRetries = 64;

long sysOpenat2(int dirfd, const char* path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags);
  // openat2 refuses a mode it would not use (O_TMPFILE includes O_DIRECTORY's bit, hence the ==).
  how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

void splitInto(std::string_view path, std::deque<std::string>& out, bool front) {
  std::vector<std::string_view> parts = SplitPath(path);
  out.insert(front ? out.begin() : out.end(), parts.begin(), parts.end());
}

// The target of the link that fd (opened with O_PATH | O_NOFOLLOW) names: read from the very
// object that was opened, so a swap after the open changes nothing.
bool readLinkAt(int fd, std::string& target) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      target = std::move(buf);
      return true;
    }
    buf.resize(buf.size() * 2);
  }
}

// The walk: every component opened with O_NOFOLLOW relative to the directory before it, links
// read from their own descriptor and spliced into what is left to walk, ".." taken from the stack
// of directories actually walked. Nothing above the root is ever opened: ".." there is followed
// only lexically along the root's own real path, back down into the root.
class Walker {
 public:
  Walker(int rootFd, std::string_view rootReal, BeneathError* failure)
      : rootFd(rootFd), rootReal(rootReal), failure(failure) {
    std::deque<std::string> parts;
    splitInto(rootReal, parts, false);
    rootParts.assign(parts.begin(), parts.end());
  }

  Result<UniqueFD> Open(std::string_view rel, const BeneathOptions& o) {
    splitInto(rel, pending, false);
    int lastTries = 0;
    while (!pending.empty()) {
      std::string comp = std::move(pending.front());
      pending.pop_front();
      if (comp == ".") {
        if (pending.empty()) return openCurrent(o);
        continue;
      }
      if (comp == "..") {
        if (!stack.empty()) {
          stack.pop_back();
        } else if (above < rootParts.size()) {  // at "/" itself ".." goes nowhere
          ++above;
        }
        if (pending.empty()) return openCurrent(o);
        continue;
      }
      if (above > 0) {
        // Above the root only the way back down the root's own real path is known without
        // looking outside (a real path holds no links), so "../root/a" from the root is followed
        // as the kernel would; any other name up there leads out.
        if (comp != rootParts[rootParts.size() - above]) return outside(".. then " + comp);
        --above;
        if (pending.empty()) return openCurrent(o);
        continue;
      }
      if (!pending.empty()) {
        if (Status st = enter(comp); !st.ok()) return st.error();
        continue;
      }
      // The last component: opened without following, so a link is never followed by name. A
      // link met here in Follow mode is read and walked like any other.
      int flags = o.flags | O_NOFOLLOW | O_CLOEXEC;
      int fd = util::OpenAtRetry(current(), comp.c_str(), flags, o.mode);
      if (fd >= 0) {
        UniqueFD opened(fd);
        if (o.last == Last::NoFollow || !(o.flags & O_PATH)) return opened;
        struct stat st;
        if (::fstat(opened.get(), &st) != 0) return fail(errno);
        if (!S_ISLNK(st.st_mode)) return opened;
        if (Status spliced = follow(opened.get(), comp); !spliced.ok()) return spliced.error();
        continue;
      }
      int err = errno;
      // Under O_NOFOLLOW a link answers ELOOP, or ENOTDIR when a directory was asked for.
      if (o.last == Last::NoFollow || (err != ELOOP && err != ENOTDIR)) return fail(err);
      UniqueFD link(util::OpenAtRetry(current(), comp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!link) return fail(errno);
      struct stat st;
      if (::fstat(link.get(), &st) != 0) return fail(errno);
      if (!S_ISLNK(st.st_mode)) {
        if (err == ENOTDIR) return fail(err);
        // It was a link and is a plain entry again (swapped meanwhile): look at it again.
        if (++lastTries > kMaxLastRetries) return fail(ELOOP);
        pending.push_front(comp);
        continue;
      }
      if (Status spliced = follow(link.get(), comp); !spliced.ok()) return spliced.error();
    }
    return openCurrent(o);  // rel named the root itself
  }

 private:
  int current() const { return stack.empty() ? rootFd : stack.back().get(); }

  Result<UniqueFD> openCurrent(const BeneathOptions& o) {
    if (above > 0) return outside("..");
    int fd = util::OpenAtRetry(current(), ".", (o.flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_CLOEXEC, o.mode);
    if (fd < 0) return fail(errno);
    return UniqueFD(fd);
  }

  Status enter(const std::string& comp) {
    UniqueFD fd(util::OpenAtRetry(current(), comp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return failStatus(errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return failStatus(errno);
    if (S_ISLNK(st.st_mode)) return follow(fd.get(), comp);
    if (!S_ISDIR(st.st_mode)) return failStatus(ENOTDIR);
    stack.push_back(std::move(fd));
    return {};
  }

  // Puts the target of the link open at fd in front of what is left to walk. An absolute target
  // within the root's real path continues from the root; any other absolute target leads out.
  Status follow(int fd, const std::string& comp) {
    if (++hops > kMaxLinkHops) return failStatus(ELOOP);
    std::string target;
    if (!readLinkAt(fd, target)) return failStatus(errno);
    if (!target.empty() && target[0] == '/') {
      if (!Within(target, rootReal)) return outsideStatus(comp + " -> " + target);
      stack.clear();
      above = 0;
      splitInto(std::string_view(target).substr(rootReal == "/" ? 0 : rootReal.size()), pending, true);
      return {};
    }
    splitInto(target, pending, true);
    return {};
  }

  Error fail(int err) {
    if (failure) {
      failure->outside = false;
      failure->err = err;
    }
    return Error(std::error_code(err, std::generic_category()).message());
  }
  Status failStatus(int err) { return fail(err); }
  Error outside(std::string detail) {
    if (failure) {
      failure->outside = true;
      failure->err = EXDEV;
      failure->detail = std::move(detail);
    }
    return ErrOutsideSandbox();
  }
  Status outsideStatus(std::string detail) { return outside(std::move(detail)); }

  const int rootFd;
  const std::string_view rootReal;
  BeneathError* failure;
  std::vector<UniqueFD> stack;  // directories walked below the root, innermost last
  std::deque<std::string> pending;
  std::vector<std::string> rootParts;  // the components of rootReal
  std::size_t above = 0;               // levels above the root along rootReal, after ".." there
  int hops = 0;
};

}  // namespace

Resolver DetectResolver() {
  static const Resolver detected = [] {
    long fd = sysOpenat2(AT_FDCWD, ".", O_PATH | O_CLOEXEC, 0);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      return Resolver::Openat2;
    }
    return Resolver::Walk;  // ENOSYS on an old kernel, EPERM under a seccomp filter
  }();
  return detected;
}

std::string_view ResolverName(Resolver r) { return r == Resolver::Openat2 ? "openat2" : "walk"; }

Result<UniqueFD> OpenBeneath(int rootFd, std::string_view rootReal, std::string_view rel, const BeneathOptions& options,
                             BeneathError* failure) {
  if (rel.find('\0') != std::string_view::npos) {
    if (failure) *failure = BeneathError{false, EINVAL, {}};
    return Error(std::error_code(EINVAL, std::generic_category()).message());
  }
  if (options.resolver == Resolver::Openat2) {
    const std::string path = rel.empty() ? std::string(".") : std::string(rel);
    int flags = options.flags | O_CLOEXEC | (options.last == Last::NoFollow ? O_NOFOLLOW : 0);
    for (int attempt = 0; attempt < kMaxOpenat2Retries; ++attempt) {
      long fd = sysOpenat2(rootFd, path.c_str(), flags, options.mode);
      if (fd >= 0) return UniqueFD(static_cast<int>(fd));
      int err = errno;
      if (err == EINTR || err == EAGAIN) continue;
      // EXDEV: the lookup would leave the root, or met an absolute link, which the walk may still
      // follow when its target lies inside. ENOSYS/EPERM: not allowed here after all.
      if (err == EXDEV || err == ENOSYS || err == EPERM) break;
      if (failure) *failure = BeneathError{false, err, {}};
      return Error(std::error_code(err, std::generic_category()).message());
    }
  }
  // A trailing slash asks for a directory and follows a link in the last place, as the kernel
  // reads it; the walk drops empty components, so it is told explicitly.
  BeneathOptions walk = options;
  if (!rel.empty() && rel.back() == '/') {
    walk.last = Last::Follow;
    if (!(walk.flags & O_CREAT)) walk.flags |= O_DIRECTORY;
  }
  return Walker(rootFd, rootReal, failure).Open(rel, walk);
}

Result<ParentEntry> OpenParentBeneath(int rootFd, std::string_view rootReal, std::string_view rel, Resolver resolver,
                                      BeneathError* failure) {
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  std::size_t slash = rel.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    if (failure) *failure = BeneathError{false, EINVAL, {}};
    return Error(std::error_code(EINVAL, std::generic_category()).message());
  }
  BeneathOptions o;
  o.flags = O_PATH | O_DIRECTORY;
  o.resolver = resolver;
  Result<UniqueFD> parent = OpenBeneath(rootFd, rootReal, dir, o, failure);
  if (!parent.ok()) return parent.error();
  return ParentEntry{std::move(parent).value(), std::string(name)};
}

}  // namespace harborvault::sandbox::confine
