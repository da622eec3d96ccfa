// Every process a command starts, found again however it left the command's process group, so
// that a cancel, a timeout or the server's exit kills all of them; and the reaping of the orphans
// that the server adopts as child subreaper, without stealing an exit status RunProcess waits for.
#pragma once

#include <sys/types.h>

#include <mutex>

#include "util/error.hpp"

namespace harborvault::sandbox::process {

// Makes this process the child subreaper: a process of a command tree whose parent dies becomes
// this process's child instead of init's, so it stays a descendant; starts the thread that reaps
// such orphans once they end. Safe to call more than once.
Status BecomeSubreaper();
bool IsSubreaper();

// Kills every descendant of this process (stop, then kill, until none is left). The server calls
// it on its way out, so that no command outlives it. Runs neither start nor reap their children
// meanwhile (it holds the registry lock).
void KillAllDescendants();

// For run.cpp: one run's part in the shared bookkeeping.
namespace proctree {

// A run's processes carry a mark that fork, exec, setsid and closing every descriptor all keep:
// the timer slack of the thread that spawned them, set to a value no other run holds for the
// moment of the spawn. The value sits a few nanoseconds above the kernel's default slack, so
// the command's timers behave as they would without it.
class SpawnScope {
 public:
  SpawnScope();   // takes the registry lock and a free tag, and puts the tag on this thread
  ~SpawnScope();  // restores this thread's slack and releases the lock (the tag stays taken)
  SpawnScope(const SpawnScope&) = delete;
  SpawnScope& operator=(const SpawnScope&) = delete;

  // Called with the spawned pid, before the lock is released: the orphan reaper leaves it alone
  // from then on, so the status stays for the run's own wait.
  void Own(pid_t pid);
  unsigned long Tag() const { return tag; }

 private:
  std::unique_lock<std::mutex> lock;
  unsigned long tag = 0;
  unsigned long previousSlack = 0;
  bool slackSet = false;
};

// Frees a tag once the run is over (after its tree was killed or it ended on its own).
void ReleaseTag(unsigned long tag);

// Reaps the run's own child, whose exit is already known or about to come, and drops it from
// the owned set under the same lock, so the pid cannot be reused in between. Returns waitpid's
// result (the pid, or -1 with errno).
pid_t ReapOwned(pid_t pid, int* status);

// Stops and then kills root, every child of this process that carries tag (0: none; what the run
// left without a parent comes here as to its subreaper) and every process descending from
// those, repeating until a look that nothing moved under finds none of them alive. Like
// KillAllDescendants, it holds the registry lock meanwhile.
void KillTree(pid_t root, unsigned long tag);

// Reaps ended children of this process that no run waits for (only when it is a subreaper).
void ReapOrphans();

}  // namespace proctree

}  // namespace harborvault::sandbox::process
