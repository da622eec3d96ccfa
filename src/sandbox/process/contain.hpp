// Containment of the commands a server runs: made once at start-up from the operator's settings,
// it gives each run its own temporary directory and the kernel rules its child applies between
// fork and exec (no_new_privs, a Landlock ruleset, a system-call filter). On a kernel that lacks a
// feature it confines with what there is and says what is missing; it never quietly does less.
#pragma once

#include <linux/filter.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sandbox/confine/command_rules.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace harborvault::sandbox::process {

// What one run's child applies; also owns the run's temporary directory, removed (with whatever
// the command left in it) when this goes.
class ContainedRun {
 public:
  ContainedRun() = default;
  ~ContainedRun();
  ContainedRun(ContainedRun&&) noexcept;
  ContainedRun& operator=(ContainedRun&&) = delete;
  ContainedRun(const ContainedRun&) = delete;

  int rulesetFd() const { return ruleset.get(); }
  const sock_fprog* filter = nullptr;
  bool noNewPrivs = false;
  std::string temp;                      // empty when containment is off
  std::vector<std::string> environment;  // "NAME=value", before the command's own

 private:
  friend class Containment;
  util::UniqueFD ruleset;
};

class Containment {
 public:
  // tempBase: where the runs' temporary directories go (in one directory of this user's, made now
  // when missing and kept).
  static Result<std::shared_ptr<Containment>> Make(const confine::ContainmentSettings& settings,
                                                   const std::string& sandboxRoot, const std::string& tempBase);
  // The same for a kernel that speaks Landlock ABI abi (0: none) at most, whatever this one
  // speaks: how the server behaves on an older kernel, shown on this one.
  static Result<std::shared_ptr<Containment>> MakeForAbi(const confine::ContainmentSettings& settings,
                                                         const std::string& sandboxRoot, const std::string& tempBase,
                                                         int abi);
  ~Containment();
  Containment(const Containment&) = delete;
  Containment& operator=(const Containment&) = delete;

  // A run at readOnly (level 0) or above. An error leaves nothing behind; the caller does not start
  // the command then.
  Result<ContainedRun> ForRun(bool readOnly) const;

  const confine::ContainmentSettings& Settings() const { return settings; }
  // "landlock-abi-N", or "off" (turned off, or no Landlock in the kernel).
  std::string Name() const;
  // Whether a run at this level may use the network.
  bool Network(bool readOnly) const { return !settings.enabled || (settings.network && !readOnly); }
  // What the kernel lacks for the full containment, one phrase each; empty when nothing is missing.
  const std::vector<std::string>& Missing() const { return missing; }
  const std::string& TempParent() const { return tempParent; }
  // Confines the calling thread, and every thread and process it starts from then on, to the
  // server's grants (confine::ServerGrants). Called on the main thread before any other starts.
  // An error when containment is off or the kernel has no Landlock: nothing was changed then.
  Status ConfineServer() const;

 private:
  Containment() = default;
  struct Opened {
    util::UniqueFD fd;
    unsigned access;
    bool directory;
  };
  void openStatic(bool readOnly, std::vector<Opened>& out) const;

  confine::ContainmentSettings settings;
  std::string root;
  std::string tempParent;
  int abi = 0;
  std::vector<std::string> missing;
  std::vector<Opened> staticGrants[2];  // [readOnly]
};

}  // namespace harborvault::sandbox::process
