#include "sandbox/confine/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace harborvault::sandbox::confine {

namespace {

Error errnoError(int err) { return FromErrorCode(std::error_code(err, std::generic_category())); }

}  // namespace

int ErrnoOf(const Error& e) {
  std::error_code ec = e.code();
  return ec.category() == std::generic_category() || ec.category() == std::system_category() ? ec.value() : 0;
}

Error OpenFailure(const Error& failure, std::string_view context, std::string_view abs) {
  if (failure.Is(ErrOutsideSandbox())) return failure;
  const int err = ErrnoOf(failure);
  if (err == ENOENT) return Error("file not found");
  return Wrap(context, PathError("open", abs, err));
}

ClientPath ChildPath(const ClientPath& p, std::string_view name) {
  ClientPath child;
  child.abs = p.abs == "/" ? "/" + std::string(name) : p.abs + "/" + std::string(name);
  child.rel = p.rel.empty() ? std::string(name) : p.rel + "/" + std::string(name);
  return child;
}

std::string_view ParentRel(std::string_view rel) {
  std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

Result<Beneath> Beneath::Open(const Service& service, bool create) {
  Result<UniqueFD> root = service.openRoot(create);
  if (!root.ok()) return root.error();
  return Beneath(service, std::move(root).value());
}

std::string Beneath::display(std::string_view rel) const {
  return rel.empty() ? service->SandboxDir() : JoinPath(service->SandboxDir(), rel);
}

Error Beneath::refuse(const ClientPath& p, std::string_view rel, const BeneathError& why) const {
  if (!p.requested.empty()) {
    service->GetLogger().Warn(
        "sandbox violation attempt",
        {{"requested_path", p.requested},
         {"relative_path", rel.empty() ? std::string(".") : std::string(rel)},
         {"sandbox_dir", service->SandboxDir()},
         {"resolved_path", why.outside ? why.detail : std::string("too many levels of symbolic links")}});
  }
  return ErrOutsideSandbox();
}

Result<UniqueFD> Beneath::openRel(const ClientPath& p, std::string_view rel, int flags, Last last, mode_t mode) const {
  BeneathOptions o;
  o.flags = flags;
  o.mode = mode;
  o.last = last;
  o.resolver = service->PathResolver();
  BeneathError why;
  Result<UniqueFD> fd = OpenBeneath(rootFd.get(), service->SandboxReal(), rel, o, &why);
  if (fd.ok()) return fd;
  // A loop of links is refused like a way out: it resolves to no place inside, and refusing it
  // before any other step keeps the answer the same whichever link of the loop is named.
  if (why.outside || why.err == ELOOP) return refuse(p, rel, why);
  return errnoError(why.err);
}

Result<UniqueFD> Beneath::open(const ClientPath& p, int flags, Last last, mode_t mode) const {
  return openRel(p, p.rel, flags, last, mode);
}

Result<ParentEntry> Beneath::parent(const ClientPath& p) const {
  BeneathError why;
  Result<ParentEntry> entry =
      OpenParentBeneath(rootFd.get(), service->SandboxReal(), p.rel, service->PathResolver(), &why);
  if (entry.ok()) return entry;
  if (why.outside || why.err == ELOOP) return refuse(p, p.rel, why);
  return errnoError(why.err);
}

Result<UniqueFD> Beneath::mkdirAll(const ClientPath& p, std::string_view rel, mode_t mode) const {
  // What is there already, links followed as stat would follow them.
  Result<UniqueFD> there = openRel(p, rel, O_PATH, Last::Follow, 0);
  if (there.ok()) {
    struct stat st;
    if (::fstat(there->get(), &st) != 0) return PathError("mkdir", display(rel), errno);
    if (S_ISDIR(st.st_mode)) return there;
    return PathError("mkdir", display(rel), ENOTDIR);
  }
  if (there.error().Is(ErrOutsideSandbox())) return there.error();
  if (rel.empty()) return PathError("mkdir", display(rel), ErrnoOf(there.error()));
  // Missing (or unreachable): its parent first, then the entry itself inside that descriptor.
  std::string_view parentRel = ParentRel(rel);
  std::string name(parentRel.empty() ? rel : rel.substr(parentRel.size() + 1));
  UniqueFD made;
  int dir = rootFd.get();
  if (!parentRel.empty()) {
    Result<UniqueFD> parentDir = mkdirAll(p, parentRel, mode);
    if (!parentDir.ok()) return parentDir.error();
    made = std::move(parentDir).value();
    dir = made.get();
  }
  if (::mkdirat(dir, name.c_str(), mode) != 0) {
    int err = errno;
    // Another call may have made it meanwhile; only a directory will do, and the entry itself
    // decides (a link there is not followed now that it is known to be in the way).
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      return PathError("mkdir", display(rel), err);
    }
  }
  int fd = util::OpenAtRetry(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return PathError("mkdir", display(rel), errno);
  return UniqueFD(fd);
}

}  // namespace harborvault::sandbox::confine
