#include "sandbox/process/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace harborvault::sandbox::process {

namespace {

// The kernel's default timer slack is 50 µs; tags sit just above it.
constexpr unsigned long kTagBase = 50'001;
constexpr unsigned long kTagCount = 65'536;
// A tree that keeps forking is stopped a process at a time; each pass finds what the last one
// missed. Far more passes than any real tree needs, yet a bound.
constexpr int kMaxStopPasses = 64;
constexpr int kMaxKillRounds = 16;
constexpr auto kReapTick = std::chrono::milliseconds(250);

struct Registry {
  std::mutex mu;
  std::unordered_set<pid_t> owned;    // children a RunProcess waits for
  std::set<unsigned long> takenTags;  // tags of runs in progress
  std::set<unsigned long> heldTags;   // tags still carried by processes a finished run left behind
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads may still use it at exit
  return *r;
}

std::atomic<bool> subreaper{false};

struct ProcEntry {
  pid_t pid;
  pid_t ppid;
  char state;
  unsigned long long start;  // clock ticks after boot: with the pid, names one process
};

int readSmallFile(int dirFd, const char* name, char* buf, std::size_t size) {
  int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n;
  do {
    n = ::read(fd, buf, size - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return -1;
  buf[n] = '\0';
  return static_cast<int>(n);
}

// /proc/<pid>/stat: the state letter, ppid and start time, read after the last ')' because the
// command name before it may hold anything.
bool parseStat(const char* text, ProcEntry& e) {
  const char* close = std::strrchr(text, ')');
  if (close == nullptr || close[1] != ' ' || close[2] == '\0') return false;
  e.state = close[2];
  const char* p = close + 3;
  // Fields after the state: ppid is the 1st, starttime the 19th.
  for (int field = 1; field <= 19; ++field) {
    while (*p == ' ') ++p;
    if (*p == '\0') return false;
    char* end = nullptr;
    unsigned long long v = std::strtoull(p, &end, 10);
    if (end == p) return false;
    if (field == 1) e.ppid = static_cast<pid_t>(v);
    if (field == 19) e.start = v;
    p = end;
  }
  return true;
}

bool readEntry(pid_t pid, ProcEntry& e) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  char buf[1024];
  if (readSmallFile(AT_FDCWD, path, buf, sizeof buf) <= 0) return false;
  e.pid = pid;
  return parseStat(buf, e);
}

std::vector<ProcEntry> readProcTable() {
  std::vector<ProcEntry> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    if (end == d->d_name || *end != '\0' || pid <= 0) continue;
    ProcEntry e{};
    if (readEntry(static_cast<pid_t>(pid), e)) out.push_back(e);
  }
  ::closedir(dir);
  // The entries are read one after another: a process read before its parent (pids wrap, so the
  // child's may be the lower) can name a parent that ended and was reaped before its own entry
  // came up. The kernel hands a process's children on before its entry goes, so reading the
  // child again gives the parent it has now.
  std::unordered_set<pid_t> present;
  for (const ProcEntry& e : out) present.insert(e.pid);
  for (ProcEntry& e : out) {
    ProcEntry now{};
    if (e.ppid != 0 && !present.count(e.ppid) && readEntry(e.pid, now) && now.start == e.start) e = now;
  }
  return out;
}

bool alive(const ProcEntry& e) { return e.state != 'Z' && e.state != 'X' && e.state != 'x'; }

using ProcId = std::pair<pid_t, unsigned long long>;  // pid and start time: one process, ever
ProcId idOf(const ProcEntry& e) { return {e.pid, e.start}; }

// 0 when it cannot be read (a process that is not ours to inspect, or gone).
unsigned long readTag(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/timerslack_ns", static_cast<int>(pid));
  char buf[32];
  if (readSmallFile(AT_FDCWD, path, buf, sizeof buf) <= 0) return 0;
  return std::strtoul(buf, nullptr, 10);
}

// The processes of table that descend from a seed (seeds included), each once.
std::vector<const ProcEntry*> closure(const std::vector<ProcEntry>& table, const std::vector<pid_t>& seeds) {
  std::unordered_map<pid_t, std::vector<const ProcEntry*>> children;
  std::unordered_map<pid_t, const ProcEntry*> byPid;
  for (const ProcEntry& e : table) {
    children[e.ppid].push_back(&e);
    byPid[e.pid] = &e;
  }
  std::vector<const ProcEntry*> out;
  std::unordered_set<pid_t> seen;
  std::vector<pid_t> work;
  for (pid_t s : seeds) {
    auto it = byPid.find(s);
    if (it != byPid.end() && seen.insert(s).second) {
      out.push_back(it->second);
      work.push_back(s);
    }
  }
  while (!work.empty()) {
    pid_t p = work.back();
    work.pop_back();
    auto it = children.find(p);
    if (it == children.end()) continue;
    for (const ProcEntry* c : it->second) {
      if (seen.insert(c->pid).second) {
        out.push_back(c);
        work.push_back(c->pid);
      }
    }
  }
  return out;
}

// The descendants of this process that carry tag.
std::vector<pid_t> taggedDescendants(const std::vector<ProcEntry>& table, unsigned long tag) {
  std::vector<pid_t> out;
  if (tag == 0) return out;
  for (const ProcEntry* e : closure(table, {::getpid()})) {
    if (e->pid != ::getpid() && alive(*e) && readTag(e->pid) == tag) out.push_back(e->pid);
  }
  return out;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// One process held by a descriptor, so that a signal can never reach another process that
// inherited its pid.
struct Held {
  int fd = -1;
  pid_t pid = 0;
};

// Holds e by a pidfd, provided the pid still names the process the table saw.
bool hold(const ProcEntry& e, Held& out) {
  int fd = pidfdOpen(e.pid);
  if (fd < 0) return false;
  ProcEntry now{};
  if (!readEntry(e.pid, now) || now.start != e.start || !alive(now)) {
    ::close(fd);
    return false;
  }
  out = Held{fd, e.pid};
  return true;
}

// Reads a whole file of /proc, however long; false when it cannot be opened or read.
bool readProcFile(const char* path, std::string& out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return n == 0;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Whether the kernel lists each thread's children in /proc (CONFIG_PROC_CHILDREN).
bool kernelListsChildren() {
  static const bool lists = [] {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(::gettid()));
    return ::access(path, R_OK) == 0;
  }();
  return lists;
}

// Where one look finds the children of a process (zombies among them). From the children files
// of its threads where the kernel has them, read when asked: asked right after the stop, they
// list every child the process made before it. Otherwise from one read of the whole of /proc,
// older by the time it is used.
class ChildLister {
 public:
  std::vector<pid_t> of(pid_t pid) {
    std::vector<pid_t> out;
    if (!kernelListsChildren()) {
      if (!byParent) {
        byParent.emplace();
        for (const ProcEntry& e : readProcTable()) (*byParent)[e.ppid].push_back(e.pid);
      }
      auto it = byParent->find(pid);
      if (it != byParent->end()) out = it->second;
      return out;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    DIR* dir = ::opendir(path);
    if (dir == nullptr) return out;
    std::string text;
    while (dirent* d = ::readdir(dir)) {
      if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
      std::snprintf(path, sizeof path, "/proc/%d/task/%.16s/children", static_cast<int>(pid), d->d_name);
      if (!readProcFile(path, text)) continue;  // a thread that ended: its children went to another
      const char* p = text.c_str();
      for (char* end = nullptr;; p = end) {
        long child = std::strtol(p, &end, 10);
        if (end == p) break;
        out.push_back(static_cast<pid_t>(child));
      }
    }
    ::closedir(dir);
    return out;
  }

 private:
  std::optional<std::unordered_map<pid_t, std::vector<pid_t>>> byParent;
};

// seedsOf gives, from our children as a look finds them, the processes whose trees are to go.
// Stops every process of those trees the moment it is read (a stopped process forks no more),
// looking again until a look finds the trees settled; then kills what it stopped, and repeats
// until a settled look finds nothing left to stop.
//
// No look is a snapshot, and a process that forks and exits without pause is always between two
// states: read alive, it may be gone before it is held; listed as a child, it may be gone when
// read, its own child listed nowhere yet. So a look settles the trees only when it stopped
// nothing, held everything it read alive, and saw no process of theirs, nor any child of ours,
// newly ended: an end hands the children on, to us as subreaper, for the next look to find. The
// registry lock, held throughout, keeps the orphan reaper from taking a zombie of ours unseen;
// the look reaps those itself, lest a fast tree fill the pid space with them. A process that its
// own parent reaped had a parent that was running, which the look finds in turn.
template <class Seeds>
void stopThenKill(Seeds seedsOf) {
  const pid_t self = ::getpid();
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::set<ProcId> ended;   // zombies already seen: old news
  std::set<ProcId> killed;  // they fork no more; their ends say nothing new
  for (int round = 0; round < kMaxKillRounds; ++round) {
    std::map<ProcId, Held> stopped;
    bool settled = false;
    for (int pass = 0; pass < kMaxStopPasses && !settled; ++pass) {
      ChildLister children;
      bool moved = false;
      std::vector<pid_t> ours = children.of(self);
      if (subreaper.load()) {
        std::erase_if(ours, [&](pid_t pid) {
          ProcEntry e{};
          if (!readEntry(pid, e) || alive(e) || r.owned.count(pid)) return false;
          moved = true;
          ::waitpid(pid, nullptr, WNOHANG);
          return true;
        });
      }
      std::vector<pid_t> work = seedsOf(ours);
      std::unordered_set<pid_t> visited;
      while (!work.empty()) {
        const pid_t pid = work.back();
        work.pop_back();
        if (pid == self || !visited.insert(pid).second) continue;
        ProcEntry e{};
        if (!readEntry(pid, e)) {
          moved = true;  // listed, then ended and reaped: its children went elsewhere
          continue;
        }
        const ProcId id = idOf(e);
        if (!alive(e)) {
          if (!killed.count(id) && ended.insert(id).second) moved = true;
          continue;
        }
        if (!killed.count(id) && !stopped.count(id)) {
          moved = true;  // stopped now, or it ended after it was read
          Held h;
          if (!hold(e, h)) continue;
          pidfdSignal(h.fd, SIGSTOP);
          stopped.emplace(id, h);
        }
        for (pid_t child : children.of(pid)) work.push_back(child);
      }
      settled = !moved;
    }
    if (stopped.empty() && settled) return;
    for (auto& [id, h] : stopped) {
      pidfdSignal(h.fd, SIGKILL);
      ::close(h.fd);
      killed.insert(id);
    }
  }
}

void reaperLoop() {
  for (;;) {
    std::this_thread::sleep_for(kReapTick);
    proctree::ReapOrphans();
  }
}

}  // namespace

Status BecomeSubreaper() {
  if (subreaper.load()) return {};
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return Wrap("prctl PR_SET_CHILD_SUBREAPER", std::error_code(errno, std::generic_category()));
  }
  if (!subreaper.exchange(true)) {
    try {
      std::thread(reaperLoop).detach();
    } catch (const std::system_error& e) {
      // Orphans are still reaped after every run; only the ones that end in between wait longer.
      return Wrap("failed to start the orphan reaper", std::error_code(e.code()));
    }
  }
  return {};
}

bool IsSubreaper() { return subreaper.load(); }

void KillAllDescendants() {
  stopThenKill([](const std::vector<pid_t>& ours) { return ours; });
  proctree::ReapOrphans();
}

namespace proctree {

SpawnScope::SpawnScope() : lock(registry().mu) {
  Registry& r = registry();
  for (unsigned long n = 0; n < kTagCount; ++n) {
    unsigned long candidate = kTagBase + n;
    if (!r.takenTags.count(candidate) && !r.heldTags.count(candidate)) {
      tag = candidate;
      break;
    }
  }
  if (tag == 0) return;  // every tag in use: the run is found through its parent links alone
  int previous = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  if (previous < 0 || ::prctl(PR_SET_TIMERSLACK, tag, 0, 0, 0) != 0) {
    tag = 0;
    return;
  }
  previousSlack = static_cast<unsigned long>(previous);
  slackSet = true;
  r.takenTags.insert(tag);
}

SpawnScope::~SpawnScope() {
  if (slackSet) ::prctl(PR_SET_TIMERSLACK, previousSlack, 0, 0, 0);
}

void SpawnScope::Own(pid_t pid) { registry().owned.insert(pid); }

void ReleaseTag(unsigned long tag) {
  if (tag == 0) return;
  // A run that ended on its own may leave processes behind (a daemon it started on purpose);
  // its tag must not pass to another run, whose cancel would then kill them.
  bool survivors = subreaper.load() && !taggedDescendants(readProcTable(), tag).empty();
  std::lock_guard lock(registry().mu);
  registry().takenTags.erase(tag);
  if (survivors) registry().heldTags.insert(tag);
}

pid_t ReapOwned(pid_t pid, int* status) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  std::lock_guard lock(registry().mu);
  pid_t got;
  do {
    got = ::waitpid(pid, status, 0);
  } while (got < 0 && errno == EINTR);
  const int err = errno;
  registry().owned.erase(pid);
  errno = err;
  return got;
}

void KillTree(pid_t root, unsigned long tag) {
  // Whatever of the run lost its parent is ours now, known by the tag.
  stopThenKill([root, tag](const std::vector<pid_t>& ours) {
    std::vector<pid_t> seeds{root};
    if (tag == 0) return seeds;
    for (pid_t pid : ours) {
      if (readTag(pid) == tag) seeds.push_back(pid);
    }
    return seeds;
  });
  ReapOrphans();
}

void ReapOrphans() {
  if (!subreaper.load()) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // The usual case, cheaply: the first ended child the kernel names is nobody's.
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    if (r.owned.count(info.si_pid)) break;
    ::waitpid(info.si_pid, nullptr, WNOHANG);
  }
  // An ended child that a run has yet to reap hides the others from waitid: look them up.
  const pid_t self = ::getpid();
  for (const ProcEntry& e : readProcTable()) {
    if (e.ppid == self && !alive(e) && !r.owned.count(e.pid)) ::waitpid(e.pid, nullptr, WNOHANG);
  }
}

}  // namespace proctree

}  // namespace harborvault::sandbox::process
