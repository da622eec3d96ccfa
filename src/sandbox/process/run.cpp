// The one loop that watches a child: its output pipes, its deadline, a cancel and its exit, on one
// poll. Kept in one file, a little past the usual size, so that every path out of that loop (and
// the order in which descriptors are closed and the tree is killed) reads in one place.
#include "sandbox/process/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <unordered_set>

#include "sandbox/process/contain.hpp"
#include "sandbox/process/spawn.hpp"
#include "sandbox/process/tree.hpp"
#include "util/error.hpp"

extern char** environ;

namespace harborvault::sandbox::process {

namespace {

using Clock = std::chrono::steady_clock;

// After the kill, how long output from processes that escaped the group may keep us waiting.
constexpr auto kKillGrace = std::chrono::seconds(2);
// How often to look again when no descriptor can wake poll (no pidfd or no eventfd).
constexpr auto kFallbackTick = std::chrono::milliseconds(50);
// How often a running process is reported when the caller asked for progress.
constexpr auto kProgressTick = std::chrono::seconds(1);
constexpr std::size_t kReadChunk = 64 * 1024;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd; }
  bool valid() const { return fd >= 0; }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

 private:
  int fd = -1;
};

// Go's names for the Linux signals, so that texts match what os/exec users know.
constexpr const char* kSignalNames[] = {
    nullptr,
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

std::string signalName(int sig) {
  if (sig > 0 && sig < static_cast<int>(std::size(kSignalNames))) return kSignalNames[sig];
  return "signal " + std::to_string(sig);
}

std::string errnoText(std::string_view op, int err) {
  return Wrap(op, std::error_code(err, std::generic_category())).message();
}

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

Result<std::string> lookPath(const std::string& name) {
  for (std::string candidate : SearchPathDirs()) {
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return Error("exec: \"" + name + "\": executable file not found in $PATH");
}

// Go keeps the last entry of a name given twice; programs disagree on which one getenv finds.
std::vector<std::string> dedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::size_t eq = it->find('=', it->empty() || (*it)[0] != '=' ? 0 : 1);
    if (eq == std::string::npos) {
      if (!it->empty()) out.push_back(*it);
      continue;
    }
    if (seen.insert(std::string_view(*it).substr(0, eq)).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Descriptors 0..2 would collide with the child's own stdin/stdout/stderr in the file actions;
// they are free only when the server itself closed them.
Status moveAboveStdio(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return Wrap("fcntl", std::error_code(errno, std::generic_category()));
  fd = UniqueFd(moved);
  return {};
}

// A pipe whose ends are close-on-exec, so that no other child spawned meanwhile by another
// thread inherits a write end and keeps our reader from seeing end of file.
Status makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Wrap("pipe2", std::error_code(errno, std::generic_category()));
  readEnd = UniqueFd(fds[0]);
  writeEnd = UniqueFd(fds[1]);
  if (Status st = moveAboveStdio(readEnd); !st.ok()) return st;
  return moveAboveStdio(writeEnd);
}

int pollTimeoutMs(Clock::time_point now, Clock::time_point wakeAt) {
  if (wakeAt == Clock::time_point::max()) return -1;
  if (wakeAt <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
  return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

}  // namespace

std::vector<std::string> SearchPathDirs() {
  std::vector<std::string> dirs;
  const char* pathEnv = std::getenv("PATH");
  std::string_view rest = pathEnv ? pathEnv : "";
  for (;;) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') dirs.emplace_back(dir);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

// One run from start to reaping; a class only so that ProcessCanceller can stay opaque.
class processRun {
 public:
  processRun(const ProcessOptions& options, std::shared_ptr<ProcessCanceller> canceller)
      : options(options), canceller(std::move(canceller)), stdinSource(options.stdinFd) {}

  ProcessResult run();

 private:
  struct Stream {
    UniqueFd fd;
    std::string* text;
    std::string* tail;
    bool* truncated;
    std::uint64_t* omitted;
    std::uint64_t total = 0;  // bytes read
  };

  // Returns 0 or an errno value from starting the child (see spawn.hpp).
  int spawn(const std::string& path);
  void collect();
  void readOnce(Stream& s);
  void finishStream(Stream& s);
  void killTree();
  void reap();
  // The latest output for progress: the end of what was read last, across both streams.
  void noteOutput(const char* data, std::size_t n);
  std::string lastLine() const;
  bool cancelRequested() const { return canceller && canceller->Cancelled(); }

  const ProcessOptions& options;
  std::shared_ptr<ProcessCanceller> canceller;
  ProcessResult result;
  pid_t pid = -1;
  UniqueFd pidFd;
  UniqueFd childStdin, outWrite, errWrite;
  UniqueFd stdinSource;  // the caller's stdin for the child, taken over; -1: /dev/null
  UniqueFd ownWorkDir;   // workDir opened here when the caller gave no descriptor
  int workDirFd = -1;
  unsigned long tag = 0;  // the mark this run's processes carry
  Stream out{{}, &result.stdoutText, &result.stdoutTail, &result.stdoutTruncated, &result.stdoutOmitted};
  Stream err{{}, &result.stderrText, &result.stderrTail, &result.stderrTruncated, &result.stderrOmitted};
  bool exited = false;  // the child has terminated; it stays unreaped so its pid keeps naming the group
  bool killed = false;
  std::optional<std::string> collectError;
  std::unique_ptr<char[]> buffer;
  std::string recent;  // the last bytes of output, for progress only
};

ProcessResult processRun::run() {
  auto notStarted = [this](std::string text) {
    result.runError = std::move(text);
    return std::move(result);
  };
  if (options.program.empty()) return notStarted("exec: no command");
  std::string path = options.program;
  if (path.find('/') == std::string::npos) {
    Result<std::string> found = lookPath(path);
    if (!found.ok()) return notStarted(found.error().message());
    path = std::move(found.value());
  }
  if (options.environment && std::any_of(options.environment->begin(), options.environment->end(), hasNul)) {
    return notStarted("exec: environment variable contains NUL");
  }
  if (cancelRequested()) {
    result.cancelled = true;
    return notStarted("context canceled");
  }
  if (Clock::now() >= options.deadline) return notStarted("context deadline exceeded");
  if (hasNul(path) || hasNul(options.workDir) || std::any_of(options.args.begin(), options.args.end(), hasNul)) {
    return notStarted(errnoText("fork/exec " + path, EINVAL));
  }
  workDirFd = options.workDirFd;
  if (workDirFd < 0 && !options.workDir.empty()) {
    // Opened here because a failed fchdir in the child would be reported as a failed exec.
    ownWorkDir = UniqueFd(::open(options.workDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!ownWorkDir.valid()) return notStarted(PathError("chdir", options.workDir, errno).message());
    workDirFd = ownWorkDir.get();
  }

  if (stdinSource.valid()) {
    childStdin = std::move(stdinSource);
  } else {
    childStdin = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!childStdin.valid()) return notStarted(PathError("open", "/dev/null", errno).message());
  }
  if (Status st = moveAboveStdio(childStdin); !st.ok()) return notStarted(st.error().message());
  if (Status st = makePipe(out.fd, outWrite); !st.ok()) return notStarted(st.error().message());
  if (Status st = makePipe(err.fd, errWrite); !st.ok()) return notStarted(st.error().message());

  if (int rc = spawn(path); rc != 0) {
    proctree::ReleaseTag(tag);
    return notStarted(errnoText("fork/exec " + path, rc));
  }
  result.started = true;
  // Only the child may hold these: the write ends, or end of file would never come; the read end of
  // a stdin pipe, or the writer would not learn that the child stopped reading.
  childStdin.reset();
  outWrite.reset();
  errWrite.reset();
  // The child is ours and unreaped, so this pid cannot have been reused yet. A raw system call
  // because glibc 2.36's <sys/pidfd.h> lacks C linkage for C++; without a pidfd (older kernel)
  // collect() looks at the child on a short tick instead.
  pidFd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  collect();
  out.fd.reset();
  err.fd.reset();
  finishStream(out);
  finishStream(err);
  reap();
  proctree::ReleaseTag(tag);
  proctree::ReapOrphans();
  if (collectError && !result.runError) result.runError = collectError;
  return std::move(result);
}

int processRun::spawn(const std::string& path) {
  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const std::string& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> envEntries;
  std::vector<char*> envp;
  char** childEnv = environ;
  if (options.environment || options.contained != nullptr) {
    std::vector<std::string> entries;
    if (options.contained != nullptr) entries = options.contained->environment;
    if (options.environment) {
      entries.insert(entries.end(), options.environment->begin(), options.environment->end());
    } else {
      for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
    }
    envEntries = dedupEnv(entries);
    for (std::string& e : envEntries) envp.push_back(e.data());
    envp.push_back(nullptr);
    childEnv = envp.data();
  }
  spawn::Request request{.path = path.c_str(),
                         .argv = argv.data(),
                         .envp = childEnv,
                         .workDirFd = workDirFd,
                         .stdinFd = childStdin.get(),
                         .stdoutFd = outWrite.get(),
                         .stderrFd = errWrite.get()};
  if (const ContainedRun* c = options.contained; c != nullptr) {
    request.noNewPrivs = c->noNewPrivs;
    request.landlockRuleset = c->rulesetFd();
    request.syscallFilter = c->filter;
  }
  spawn::Outcome started = spawn::Start(request);
  tag = started.tag;
  pid = started.pid;
  return started.err;
}

void processRun::collect() {
  buffer = std::make_unique<char[]>(kReadChunk);
  const int cancelFd = canceller ? canceller->wakeFd : -1;
  Clock::time_point graceEnd = Clock::time_point::max();
  const Clock::time_point startedAt = Clock::now();
  Clock::time_point nextProgress = options.progress ? startedAt + kProgressTick : Clock::time_point::max();
  for (;;) {
    if (!out.fd.valid() && !err.fd.valid() && exited) return;
    Clock::time_point now = Clock::now();
    if (!killed && now >= nextProgress) {
      options.progress(now - startedAt, lastLine());
      // Ticks counted from the start, so a slow report does not push the later ones back.
      while (nextProgress <= now) nextProgress += kProgressTick;
    }
    if (!killed && (cancelRequested() || now >= options.deadline)) {
      // A cancel that races the deadline is reported as the cancel: it was asked for.
      if (cancelRequested()) {
        result.cancelled = true;
      } else {
        result.timedOut = true;
      }
      killTree();
      graceEnd = now + kKillGrace;
    }
    if (killed && now >= graceEnd) return;

    Clock::time_point wakeAt = killed ? graceEnd : std::min(options.deadline, nextProgress);
    if (!exited && !pidFd.valid()) wakeAt = std::min(wakeAt, now + kFallbackTick);
    if (!killed && canceller && cancelFd < 0) wakeAt = std::min(wakeAt, now + kFallbackTick);

    pollfd fds[4];
    nfds_t n = 0;
    int outIdx = -1, errIdx = -1, pidIdx = -1;
    if (out.fd.valid()) {
      outIdx = static_cast<int>(n);
      fds[n++] = {out.fd.get(), POLLIN, 0};
    }
    if (err.fd.valid()) {
      errIdx = static_cast<int>(n);
      fds[n++] = {err.fd.get(), POLLIN, 0};
    }
    if (!exited && pidFd.valid()) {
      pidIdx = static_cast<int>(n);
      fds[n++] = {pidFd.get(), POLLIN, 0};
    }
    if (!killed && cancelFd >= 0) fds[n++] = {cancelFd, POLLIN, 0};

    int ready = ::poll(fds, n, pollTimeoutMs(now, wakeAt));
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Nothing more can be watched: do not leave the group running unobserved.
      collectError = errnoText("poll", errno);
      killTree();
      return;
    }
    if (outIdx >= 0 && fds[outIdx].revents != 0) readOnce(out);
    if (errIdx >= 0 && fds[errIdx].revents != 0) readOnce(err);
    if (pidIdx >= 0 && fds[pidIdx].revents != 0) exited = true;
    if (!exited && !pidFd.valid()) {
      siginfo_t info{};
      // WNOWAIT: the zombie keeps the group's id from being reused until we are done with it.
      int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      // ECHILD: reaped behind our back (SIGCHLD ignored); reap() reports it.
      if ((rc == 0 && info.si_pid != 0) || (rc < 0 && errno == ECHILD)) exited = true;
    }
  }
}

void processRun::readOnce(Stream& s) {
  ssize_t got;
  do {
    got = ::read(s.fd.get(), buffer.get(), kReadChunk);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    s.fd.reset();  // end of file; a read error on a pipe leaves nothing more to read either
    return;
  }
  const std::size_t n = static_cast<std::size_t>(got);
  s.total += n;
  if (options.progress) noteOutput(buffer.get(), n);
  if (options.output) options.output(&s == &err, std::string_view(buffer.get(), n));
  const std::size_t tailBytes = std::min(options.keepTailBytes, options.maxOutputBytes);
  const std::size_t headBytes = options.maxOutputBytes - tailBytes;
  std::size_t room = headBytes - std::min(headBytes, s.text->size());
  std::size_t keep = std::min(room, n);
  s.text->append(buffer.get(), keep);
  if (keep < n && tailBytes > 0) {
    s.tail->append(buffer.get() + keep, n - keep);
    // Trimmed only once it is twice the size, so each byte is moved at most once or twice.
    if (s.tail->size() >= 2 * tailBytes) s.tail->erase(0, s.tail->size() - tailBytes);
  }
}

void processRun::noteOutput(const char* data, std::size_t n) {
  // A line longer than this is reported by its end; more is never needed.
  constexpr std::size_t kKeep = 4 * kProgressLineBytes;
  if (n >= kKeep) {
    recent.assign(data + n - kKeep, kKeep);
    return;
  }
  recent.append(data, n);
  if (recent.size() > 2 * kKeep) recent.erase(0, recent.size() - kKeep);
}

std::string processRun::lastLine() const {
  std::string_view text(recent);
  // The last line with something on it, whether or not its newline has come yet.
  while (!text.empty()) {
    std::size_t end = text.find_last_not_of("\r\n \t");
    if (end == std::string_view::npos) return {};
    text = text.substr(0, end + 1);
    std::size_t nl = text.find_last_of('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
    line.remove_prefix(std::min(line.find_first_not_of(" \t\r"), line.size()));
    if (line.size() > kProgressLineBytes) line = line.substr(line.size() - kProgressLineBytes);
    // Cut inside a character: drop the broken start so the note stays valid UTF-8.
    while (!line.empty() && (static_cast<unsigned char>(line.front()) & 0xC0) == 0x80) line.remove_prefix(1);
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) return {};
    text = text.substr(0, nl);
  }
  return {};
}

void processRun::finishStream(Stream& s) {
  const std::size_t tailBytes = std::min(options.keepTailBytes, options.maxOutputBytes);
  if (s.tail->size() > tailBytes) s.tail->erase(0, s.tail->size() - tailBytes);
  *s.omitted = s.total - s.text->size() - s.tail->size();
  *s.truncated = *s.omitted > 0;
}

void processRun::killTree() {
  killed = true;
  // The child is not reaped before this, so pid still names its group and its tree. The group
  // stops first: a parent killed before its children were found would hand them to another.
  ::kill(-pid, SIGSTOP);
  proctree::KillTree(pid, tag);
  ::kill(-pid, SIGKILL);
}

void processRun::reap() {
  int status = 0;
  pid_t got = proctree::ReapOwned(pid, &status);
  if (got < 0) {
    result.runError = errnoText("wait", errno);
    return;
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
    if (result.exitCode != 0) {
      result.runError = "exit status " + std::to_string(result.exitCode);
    } else if (result.timedOut) {
      // The child was done but others in its group still held the output: say why it stopped.
      result.runError = "context deadline exceeded";
    } else if (result.cancelled) {
      result.runError = "context canceled";
    }
  } else if (WIFSIGNALED(status)) {
    result.exitCode = -1;
    result.runError = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) *result.runError += " (core dumped)";
  }
}

ProcessCanceller::ProcessCanceller() : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ProcessCanceller::~ProcessCanceller() {
  if (wakeFd >= 0) ::close(wakeFd);
}

void ProcessCanceller::Cancel() {
  if (cancelled.exchange(true)) return;
  // Never read back: the counter stays non-zero, so every run polling it wakes, now and later.
  if (wakeFd >= 0) {
    std::uint64_t one = 1;
    ssize_t rc;
    do {
      rc = ::write(wakeFd, &one, sizeof one);
    } while (rc < 0 && errno == EINTR);
  }
}

bool ProcessCanceller::Cancelled() const { return cancelled.load(); }

ProcessResult RunProcess(const ProcessOptions& options, std::shared_ptr<ProcessCanceller> canceller) {
  return processRun(options, std::move(canceller)).run();
}

}  // namespace harborvault::sandbox::process
