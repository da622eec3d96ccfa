// The kernel's Landlock interface, through raw system calls: which version the kernel speaks, and
// rulesets built from the confine room's grants. The installed headers name only the oldest
// rights, so the newer ones are defined here with the kernel's own values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace harborvault::sandbox::process::landlock {

// The kernel's Landlock version (ABI), 0 when it has none or it is turned off. Asked once.
int Abi();

// What a ruleset handles beyond the file system: TCP bind and connect (denied, since no port is
// ever granted), and the scopes that keep signals and abstract Unix sockets within the run.
struct Scope {
  bool denyTcp = false;
  bool scopeSignals = false;
  bool scopeAbstractSockets = false;
};

// A ruleset under construction; Release hands its descriptor to the child that applies it.
class Ruleset {
 public:
  // Every file-system right the kernel knows is handled, so whatever no grant allows is denied.
  static Result<Ruleset> Create(int abi, const Scope& scope);
  // access: confine::Access flags; fd: an O_PATH descriptor of the tree or file.
  Status Allow(int fd, unsigned access, bool directory);
  int Fd() const { return fd.get(); }
  util::UniqueFD Release() { return std::move(fd); }

 private:
  util::UniqueFD fd;
  std::uint64_t handledFs = 0;
};

// Applies a ruleset to the calling thread for good. The caller has set no_new_privs.
Status RestrictSelf(int rulesetFd);

}  // namespace harborvault::sandbox::process::landlock
