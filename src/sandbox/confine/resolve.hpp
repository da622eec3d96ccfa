// Turns a client path into an open descriptor beneath the sandbox root, with the kernel keeping
// every step beneath it: nothing is looked up by name twice, so a link swapped in between a check
// and a use cannot lead out. The invariant: every descriptor returned names an object reached from
// the root descriptor through components that were each opened relative to the one before.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "sandbox/confine/paths.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace harborvault::sandbox::confine {

using util::UniqueFD;

// How paths are resolved beneath the root: by openat2(RESOLVE_BENEATH) where the kernel has it
// (Linux 5.6+, and no seccomp filter refusing it), else by a walk of O_NOFOLLOW opens, one
// component at a time. Both keep the same link rules.
enum class Resolver { Openat2, Walk };

// Which resolver this kernel allows; probed once, then remembered.
Resolver DetectResolver();
std::string_view ResolverName(Resolver r);

// Whether the last component is followed when it is a symbolic link. Links in the directories
// above it are always followed (and must stay beneath the root).
enum class Last { Follow, NoFollow };

struct BeneathOptions {
  int flags = 0;       // open(2) flags; O_CLOEXEC is always added
  mode_t mode = 0644;  // with O_CREAT or O_TMPFILE
  Last last = Last::Follow;
  Resolver resolver = Resolver::Openat2;
};

// A failure of OpenBeneath: either the path leads outside the root (outside is true), or the
// system said no (err is the errno: ENOENT, ENOTDIR, ELOOP, EEXIST ...).
struct BeneathError {
  bool outside = false;
  int err = 0;
  std::string detail;  // where it left the root, for the log
};

// rel is clean and relative to the root ("" or "." is the root itself). rootReal is the root's
// real path: a link whose absolute target lies within it is followed, component by component.
// Returns the descriptor or the failure; never follows anything by name outside the root.
Result<UniqueFD> OpenBeneath(int rootFd, std::string_view rootReal, std::string_view rel, const BeneathOptions& options,
                             BeneathError* failure = nullptr);

// The directory that holds the last component of rel (its links followed beneath the root) and
// the last component's name, for the *at calls that act on an entry itself: unlinkat, renameat2,
// mkdirat, linkat, symlinkat, fstatat(AT_SYMLINK_NOFOLLOW). The root itself has no parent: rel
// "" or "." is refused with EINVAL.
struct ParentEntry {
  UniqueFD dir;
  std::string name;
};
Result<ParentEntry> OpenParentBeneath(int rootFd, std::string_view rootReal, std::string_view rel, Resolver resolver,
                                      BeneathError* failure = nullptr);

}  // namespace harborvault::sandbox::confine
