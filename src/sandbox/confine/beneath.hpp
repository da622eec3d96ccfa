// One file operation's hold on the sandbox: the root descriptor it opened and the resolution of
// client paths beneath it. Every file operation goes through here, so every object it acts on was
// reached from the root descriptor by a confined lookup (openat2 or the O_NOFOLLOW walk) and is
// then used by descriptor: nothing is looked up by name again between the check and the use.
// Internal to the sandbox layer.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "sandbox/confine/resolve.hpp"
#include "sandbox/service.hpp"
#include "util/error.hpp"

namespace harborvault::sandbox::confine {

using ClientPath = Service::ClientPath;

// The errno a failure of this file carries (0 when it carries none, as the refusal above).
int ErrnoOf(const Error& e);

// A failed open of a client's path as the file tools answer it: a path leading out of the sandbox
// as it is, a missing one "file not found", any other failure "<context>: open <abs>: <system text>".
Error OpenFailure(const Error& failure, std::string_view context, std::string_view abs);

// The entry name inside p (a client path's child, as a directory walk meets it).
ClientPath ChildPath(const ClientPath& p, std::string_view name);
// The directory part of a clean relative path ("" for a name at the root).
std::string_view ParentRel(std::string_view rel);

class Beneath {
 public:
  // Opens the root for one operation (Service::openRoot). Its failure carries the errno.
  static Result<Beneath> Open(const Service& service, bool create = false);

  int root() const { return rootFd.get(); }

  // p.rel opened beneath the root with flags (O_CLOEXEC added), links in the last place followed
  // or not as last says. A path that leads out of the root, or through a loop of links (which
  // never ends anywhere inside), is refused with ErrOutsideSandbox(), logged as a violation when p
  // has a request text. Any other failure carries the errno.
  Result<UniqueFD> open(const ClientPath& p, int flags, Last last = Last::Follow, mode_t mode = 0) const;

  // The directory holding p's last component (links above it followed beneath the root) and the
  // name, for the *at calls that act on the entry itself. The root has no parent: EINVAL.
  Result<ParentEntry> parent(const ClientPath& p) const;

  // Creates the directory rel (clean, relative; p is the request it serves, for the log) and its
  // missing ancestors, following links that stay inside, as MkdirAll does by name: an existing
  // directory is fine, an existing non-directory is ENOTDIR. Returns the directory (O_PATH).
  // Errors: ErrOutsideSandbox(), or "mkdir <absolute path that failed>: <system text>".
  Result<UniqueFD> mkdirAll(const ClientPath& p, std::string_view rel, mode_t mode = 0755) const;

  // The absolute path that messages name for rel.
  std::string display(std::string_view rel) const;

 private:
  Beneath(const Service& service, UniqueFD rootFd) : service(&service), rootFd(std::move(rootFd)) {}
  Result<UniqueFD> openRel(const ClientPath& p, std::string_view rel, int flags, Last last, mode_t mode) const;
  Error refuse(const ClientPath& p, std::string_view rel, const BeneathError& why) const;

  const Service* service;
  UniqueFD rootFd;
};

}  // namespace harborvault::sandbox::confine
