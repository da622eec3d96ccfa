// Starting a command's process so that it dies with the server: the child asks the kernel for
// SIGKILL when its parent goes (PR_SET_PDEATHSIG), which posix_spawn cannot do for it.
//
// The kernel sends that signal when the *thread* that created the child ends, not the process.
// Tool calls run on worker threads that leave when idle, so every child is created on one thread
// that lives as long as the process (started with the first spawn, never ended).
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

namespace harborvault::sandbox::process::spawn {

struct Request {
  const char* path = nullptr;  // the program, already looked up: no PATH search here
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int workDirFd = -1;  // the child's working directory (fchdir), -1: the server's own
  int stdinFd = -1;    // become the child's 0, 1 and 2; all above 2 and close-on-exec
  int stdoutFd = -1;
  int stderrFd = -1;
  // Containment, applied in this order after the working directory is set: no_new_privs, the
  // Landlock ruleset (-1: none), the system-call filter (nullptr: none). A step that fails keeps
  // the program from running.
  bool noNewPrivs = false;
  int landlockRuleset = -1;
  const sock_fprog* syscallFilter = nullptr;
};

struct Outcome {
  int err = 0;            // 0, or the errno of the step that failed (the child is then reaped)
  pid_t pid = -1;         // the child, unreaped and recorded as owned by this run
  unsigned long tag = 0;  // the mark its processes carry (tree.hpp), 0 for none
};

// Starts the child on the spawner thread and waits until it has run its program (or failed to).
// The child gets its own process group, default handling of every signal, an empty signal mask,
// only descriptors 0-2, and the parent-death signal. Never through a shell.
Outcome Start(const Request& request);

}  // namespace harborvault::sandbox::process::spawn
