// The child is created with clone(CLONE_VM | CLONE_VFORK), as glibc's posix_spawn itself does: it
// runs on a stack of its own in the server's memory, and the spawner thread waits until it has
// exec'd or exited. Until then it shares every page with the server's other threads, so it makes
// raw system calls only (no allocation, no lock, no libc state, no sanitizer hooks) and the only
// memory it writes is the error it reports.
#include "sandbox/process/spawn.hpp"

#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "sandbox/process/tree.hpp"

namespace harborvault::sandbox::process::spawn {

namespace {

constexpr std::size_t kChildStackBytes = 64 * 1024;
constexpr int kLastSignal = 64;
constexpr std::size_t kKernelSigsetBytes = 8;

// The kernel's own layout of rt_sigaction's argument (not glibc's struct sigaction).
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  std::uint64_t mask;
};

struct ChildArgs {
  const Request* request;
  pid_t parent;
  int maxFd;           // for closing descriptors one by one where close_range is missing
  volatile int error;  // written by the child, read by the parent once the child has gone
};

// Reports err and ends the child; the parent reads the error after CLONE_VFORK releases it.
[[noreturn]] __attribute__((no_sanitize_address)) void childFail(ChildArgs* a, long err) {
  a->error = static_cast<int>(err);
  for (;;) ::syscall(SYS_exit_group, 127);
}

// Runs in the child, before exec, in the server's memory: raw system calls only. syscall()
// returns -1 and leaves the code in errno, which here is the suspended spawner thread's.
__attribute__((no_sanitize_address)) int childMain(void* arg) {
  auto* a = static_cast<ChildArgs*>(arg);
  const Request& r = *a->request;
  // Handlers first, while every signal is still blocked: a handler of the server must never run
  // in here, and a signal the server ignores must not stay ignored in the command.
  KernelSigaction dfl{};  // SIG_DFL
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, kKernelSigsetBytes);
  }
  // Its own group, so one kill reaches at once most of what it starts; the tree walk the rest.
  if (::syscall(SYS_setpgid, 0, 0) != 0) childFail(a, errno);
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) childFail(a, errno);
  // The server may have died before the line above took effect: then nobody kills this child.
  if (::syscall(SYS_getppid) != a->parent) childFail(a, ESRCH);
  if (r.workDirFd >= 0 && ::syscall(SYS_fchdir, r.workDirFd) != 0) childFail(a, errno);
  // Before the descriptors are rearranged, while the ruleset's is surely still where it was.
  if (r.noNewPrivs && ::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) childFail(a, errno);
  if (r.landlockRuleset >= 0 && ::syscall(SYS_landlock_restrict_self, r.landlockRuleset, 0) != 0) {
    childFail(a, errno);
  }
  if (r.syscallFilter != nullptr && ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, r.syscallFilter) != 0) {
    childFail(a, errno);
  }
  if (::syscall(SYS_dup3, r.stdinFd, STDIN_FILENO, 0) < 0) childFail(a, errno);
  if (::syscall(SYS_dup3, r.stdoutFd, STDOUT_FILENO, 0) < 0) childFail(a, errno);
  if (::syscall(SYS_dup3, r.stderrFd, STDERR_FILENO, 0) < 0) childFail(a, errno);
  // Also closes what a library of the server opened without O_CLOEXEC.
  if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0) != 0) {
    for (int fd = STDERR_FILENO + 1; fd < a->maxFd; ++fd) ::syscall(SYS_close, fd);
  }
  std::uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kKernelSigsetBytes);
  ::syscall(SYS_execve, r.path, r.argv, r.envp);
  childFail(a, errno);
}

// Blocks every signal on this thread, glibc's own internal ones too (pthread_sigmask would leave
// those open), and restores the previous mask when it goes.
class BlockAllSignals {
 public:
  BlockAllSignals() {
    std::uint64_t all = ~std::uint64_t{0};
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &previous, kKernelSigsetBytes);
  }
  ~BlockAllSignals() { ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, kKernelSigsetBytes); }
  BlockAllSignals(const BlockAllSignals&) = delete;
  BlockAllSignals& operator=(const BlockAllSignals&) = delete;

 private:
  std::uint64_t previous = 0;
};

// Runs on the spawner thread, one child at a time (the registry lock of SpawnScope is held).
Outcome startHere(const Request& r, void* stack) {
  Outcome out;
  proctree::SpawnScope scope;  // the tag goes on this thread, which the child inherits it from
  out.tag = scope.Tag();
  long openMax = ::sysconf(_SC_OPEN_MAX);
  ChildArgs args{&r, ::getpid(), openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536, 0};
  pid_t pid;
  {
    BlockAllSignals blocked;
    pid = ::clone(childMain, static_cast<char*>(stack) + kChildStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  }
  if (pid < 0) {
    out.err = errno;
    return out;
  }
  if (args.error != 0) {
    // Exited without running the program: reaped here, under the registry lock, so the orphan
    // reaper never sees it.
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    out.err = args.error;
    return out;
  }
  scope.Own(pid);
  out.pid = pid;
  return out;
}

// The thread that creates every child, and the one job it is handed at a time.
class Spawner {
 public:
  using Job = std::function<void(void* childStack)>;  // childStack: nullptr when none could be mapped

  // false when the thread could not be started.
  bool Run(const Job& job) {
    std::lock_guard caller(callMu);  // one job at a time
    std::unique_lock lock(mu);
    if (!started) {
      try {
        std::thread([this] { loop(); }).detach();
      } catch (const std::system_error&) {
        return false;
      }
      started = true;
    }
    pending = &job;
    cv.notify_all();
    cv.wait(lock, [this] { return pending == nullptr; });
    return true;
  }

 private:
  void loop() {
    // Mapped once: children are created one at a time, and each has left it before the next.
    void* stack =
        ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) stack = nullptr;
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [this] { return pending != nullptr; });
      (*pending)(stack);
      pending = nullptr;
      cv.notify_all();
    }
  }

  std::mutex callMu;
  std::mutex mu;
  std::condition_variable cv;
  const Job* pending = nullptr;
  bool started = false;
};

Spawner& spawner() {
  static Spawner* s = new Spawner;  // never destroyed: its thread waits on it until the process ends
  return *s;
}

}  // namespace

Outcome Start(const Request& request) {
  Outcome out;
  Spawner::Job job = [&](void* childStack) {
    if (childStack == nullptr) {
      out.err = ENOMEM;
      return;
    }
    out = startHere(request, childStack);
  };
  if (!spawner().Run(job)) out.err = EAGAIN;
  return out;
}

}  // namespace harborvault::sandbox::process::spawn
