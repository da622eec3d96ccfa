/*
 * Prepares the kernel rules for commands in two stages, once per server and once per run.
 * MakeForAbi settles the usable ABI, notes what is lacking, makes the directories and opens the
 * static grants for both levels. ForRun starts from that shared, unchanged state and adds a fresh
 * temporary directory, an environment, a filter and a new ruleset. ConfineServer builds its own
 * ruleset from the same settings and puts it on the calling thread. A grant whose path cannot be
 * opened gets no rule, and the work goes on without it.
 */
#include "sandbox/process/contain.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "sandbox/confine/paths.hpp"
#include "sandbox/process/landlock.hpp"
#include "sandbox/process/run.hpp"
#include "sandbox/process/syscall_filter.hpp"

namespace harborvault::sandbox::process {

namespace {

// SearchPathDirs keeps only absolute entries, so an empty or relative PATH entry never reaches
// StaticGrants from here.
std::vector<std::string> serverPathDirs() {
  std::vector<std::string> dirs = SearchPathDirs();
  for (std::string& d : dirs) d = confine::CleanPath(d);
  return dirs;
}

Result<std::string> makeTempDir(const std::string& pattern) {
  std::string buf = pattern;
  // mkdtemp writes the chosen name over the trailing X's, so it works on a copy, and buf then
  // holds the real path of a directory with mode 0700.
  if (::mkdtemp(buf.data()) == nullptr) {
    return Wrap("mkdir " + pattern, std::error_code(errno, std::generic_category()));
  }
  return buf;
}

// The directory every run's temporary directory is made in: one per user, shared by its servers
// and never removed, since a server that confines itself may not remove what it made in the
// system's temporary directory. Each run's own directory goes when the run ends. It must be this
// user's own directory, not a link someone planted.
Result<std::string> runsDir(const std::string& path) {
  // EEXIST is no failure, since an earlier server of this user may have made the directory; the
  // checks below decide whether what exists is acceptable.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Wrap("mkdir " + path, std::error_code(errno, std::generic_category()));
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link fails the S_ISDIR test even when it points to
  // a directory this user owns.
  if (::lstat(path.c_str(), &st) != 0) return Wrap("stat " + path, std::error_code(errno, std::generic_category()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return Error(path + " is not a directory of this user's");
  }
  return path;
}

// A grant's path opened to be named in a rule, and whether it is a directory; nothing for a
// path this system does not have.
std::optional<std::pair<util::UniqueFD, bool>> openGrant(const std::string& path) {
  // O_PATH gives a mere reference, which needs no read permission on the file itself. The type is
  // then taken from the descriptor, so it describes the object the rule will name even if the path
  // changes meanwhile.
  util::UniqueFD fd(util::OpenRetry(path.c_str(), O_PATH));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  return std::make_pair(std::move(fd), S_ISDIR(st.st_mode));
}

}  // namespace

ContainedRun::~ContainedRun() {
  // An empty temp means that containment was off, no directory was made, or the run was moved
  // from.
  if (temp.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(temp, ec);  // best effort: a failure leaves an entry in the runs' directory
}

ContainedRun::ContainedRun(ContainedRun&& other) noexcept
    : filter(other.filter),
      noNewPrivs(other.noNewPrivs),
      temp(std::move(other.temp)),
      environment(std::move(other.environment)),
      ruleset(std::move(other.ruleset)) {
  // A moved-from string has no guaranteed value. Without the clear, the old object's destructor
  // could remove the directory the new one is using.
  other.temp.clear();
}

Result<std::shared_ptr<Containment>> Containment::Make(const confine::ContainmentSettings& settings,
                                                       const std::string& sandboxRoot, const std::string& tempBase) {
  return MakeForAbi(settings, sandboxRoot, tempBase, landlock::Abi());
}

Result<std::shared_ptr<Containment>> Containment::MakeForAbi(const confine::ContainmentSettings& settings,
                                                             const std::string& sandboxRoot,
                                                             const std::string& tempBase, int abi) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<Containment> c(new Containment);
  c->settings = settings;
  c->root = confine::CleanPath(sandboxRoot);
  // With containment off only settings and root are filled in: no directory is made, abi stays 0
  // and missing stays empty.
  if (!settings.enabled) return c;

  // The caller can lower the ABI but not raise it: asking for 6 on a kernel with 4 gives 4, asking
  // for 2 gives 2.
  c->abi = std::min(abi, landlock::Abi());
  if (c->abi < 1) {
    c->missing.push_back("no Landlock in this kernel: files, TCP and signals are not confined");
  } else {
    // The tests are independent, so gaps add up: ABI 3 with the network off lists TCP, device
    // ioctls and scoping.
    if (c->abi < 3) c->missing.push_back("truncation is not confined (Landlock ABI 3)");
    if (c->abi < 4 && !settings.network)
      c->missing.push_back("TCP is refused by the system-call filter only (Landlock ABI 4)");
    if (c->abi < 5) c->missing.push_back("device ioctls are not confined (Landlock ABI 5)");
    if (c->abi < 6) c->missing.push_back("signals and abstract sockets are not scoped (Landlock ABI 6)");
  }
  // Both variants are tried because the level of a run decides which one it gets. The first
  // failure ends the loop, so missing names the filter once.
  for (bool network : {true, false}) {
    if (Result<const sock_fprog*> f = SyscallFilter(network); !f.ok()) {
      c->missing.push_back("no system-call filter: " + f.error().message());
      break;
    }
  }

  Result<std::string> parent = runsDir(confine::JoinPath(tempBase, "harborvault-runs-" + std::to_string(::getuid())));
  if (!parent.ok()) return Wrap("failed to create the commands' temporary directory", parent.error());
  c->tempParent = parent.value();
  // One inside the sandbox is made by the programs themselves, as they make ~/.cache, and stays
  // out of the sandbox's listings until a command writes a cache.
  if (!settings.cacheDir.empty() && !confine::Within(confine::CleanPath(settings.cacheDir), c->root)) {
    std::error_code ec;
    std::filesystem::create_directories(settings.cacheDir, ec);
    if (ec) return Wrap("failed to create the commands' cache directory " + settings.cacheDir, ec);
  }
  if (c->abi >= 1) {
    // Index 0 holds the grants of ordinary runs, index 1 those of read-only runs. The descriptors
    // stay open as long as this object, so each run reuses them.
    for (bool readOnly : {false, true}) c->openStatic(readOnly, c->staticGrants[readOnly ? 1 : 0]);
  }
  return c;
}

Containment::~Containment() = default;

void Containment::openStatic(bool readOnly, std::vector<Opened>& out) const {
  // No run exists yet, so temp is empty; grants that depend on it come from RunGrants in ForRun.
  confine::RunPlaces places{.root = root, .tempParent = tempParent, .temp = "", .readOnly = readOnly};
  for (const confine::PathGrant& g : confine::StaticGrants(settings, places, serverPathDirs())) {
    if (auto opened = openGrant(g.path)) out.push_back({std::move(opened->first), g.access, opened->second});
  }
}

Result<ContainedRun> Containment::ForRun(bool readOnly) const {
  ContainedRun run;
  if (!settings.enabled) return run;
  Result<std::string> temp = makeTempDir(confine::JoinPath(tempParent, "run-XXXXXX"));
  if (!temp.ok()) return Wrap("failed to create the command's temporary directory", temp.error());
  // From here run owns the directory, so any error return below also removes it.
  run.temp = temp.value();
  // An unprivileged process needs no_new_privs for the system-call filter as well as for Landlock,
  // so it is set even when abi is 0.
  run.noNewPrivs = true;
  run.environment = confine::ContainedEnvironment(settings, run.temp);
  // A read-only run gets false here even when the settings allow the network; that picks the
  // stricter filter, denies TCP and scopes abstract sockets.
  const bool network = Network(readOnly);
  if (Result<const sock_fprog*> f = SyscallFilter(network); f.ok()) run.filter = f.value();
  // Without Landlock the run still has its temporary directory, environment, no_new_privs and, if
  // one could be built, the filter.
  if (abi < 1) return run;

  Result<landlock::Ruleset> rules =
      landlock::Ruleset::Create(abi, {.denyTcp = !network, .scopeSignals = true, .scopeAbstractSockets = !network});
  if (!rules.ok()) return Wrap("failed to contain the command", rules.error());
  for (const Opened& g : staticGrants[readOnly ? 1 : 0]) {
    if (Status st = rules->Allow(g.fd.get(), g.access, g.directory); !st.ok()) {
      return Wrap("failed to contain the command", st.error());
    }
  }
  confine::RunPlaces places{.root = root, .tempParent = tempParent, .temp = run.temp, .readOnly = readOnly};
  for (const confine::PathGrant& g : confine::RunGrants(places)) {
    // Opened now, not at start-up: the root may have been removed and made again since.
    util::UniqueFD fd(util::OpenRetry(g.path.c_str(), O_PATH | O_DIRECTORY));
    // O_DIRECTORY above is what justifies passing true to Allow. A path that cannot be opened just
    // adds no rights.
    if (!fd) continue;
    if (Status st = rules->Allow(fd.get(), g.access, true); !st.ok()) {
      return Wrap("failed to contain the command", st.error());
    }
  }
  // Ownership of the descriptor moves to the run, which must outlive the child's use of it.
  run.ruleset = rules->Release();
  return run;
}

Status Containment::ConfineServer() const {
  if (!settings.enabled) return Error("command containment is off");
  if (abi < 1) return Error("landlock is not available");
  // The empty Scope leaves the server's own TCP, signals and abstract sockets unrestricted; only
  // file access is confined.
  Result<landlock::Ruleset> rules = landlock::Ruleset::Create(abi, {});
  if (!rules.ok()) return rules.error();
  for (const confine::PathGrant& g : confine::ServerGrants(settings, root, tempParent)) {
    auto opened = openGrant(g.path);
    if (!opened) continue;
    if (Status st = rules->Allow(opened->first.get(), g.access, opened->second); !st.ok()) return st;
  }
  // This cannot be undone, so it follows every step that builds the ruleset, and it must precede
  // RestrictSelf, which an unprivileged thread may not call without it.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return Wrap("prctl PR_SET_NO_NEW_PRIVS", std::error_code(errno, std::generic_category()));
  }
  return landlock::RestrictSelf(rules->Fd());
}

std::string Containment::Name() const {
  // "off" speaks of Landlock alone: an enabled containment with abi 0 still gives runs the rest.
  return settings.enabled && abi >= 1 ? "landlock-abi-" + std::to_string(abi) : "off";
}

}  // namespace harborvault::sandbox::process
