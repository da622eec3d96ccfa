#include "sandbox/confine/command_rules.hpp"

#include <dirent.h>

#include <algorithm>

#include "sandbox/confine/paths.hpp"

namespace harborvault::sandbox::confine {

namespace {

// A directory with more entries than this on the way to an excluded tree is not split further:
// its remaining entries get no grant, which only ever denies more.
constexpr std::size_t kMaxSplitEntries = 512;

bool withinAny(const std::string& path, const std::vector<std::string>& trees) {
  return std::any_of(trees.begin(), trees.end(), [&](const std::string& t) { return !t.empty() && Within(path, t); });
}

bool holdsAny(const std::string& path, const std::vector<std::string>& trees) {
  return std::any_of(trees.begin(), trees.end(), [&](const std::string& t) { return !t.empty() && Within(t, path); });
}

// Grants access on tree, except beneath the excluded trees: where one lies inside, the grant goes
// to the entries around it instead, level by level down to it.
void grantExcept(const std::string& tree, unsigned access, const std::vector<std::string>& excluded,
                 const ListEntries& list, std::vector<PathGrant>& out) {
  if (withinAny(tree, excluded)) return;
  if (!holdsAny(tree, excluded)) {
    out.push_back({tree, access});
    return;
  }
  std::vector<std::string> entries = list(tree);
  std::sort(entries.begin(), entries.end());
  if (entries.size() > kMaxSplitEntries) entries.resize(kMaxSplitEntries);
  for (const std::string& name : entries) {
    if (name == "." || name == ".." || name.empty()) continue;
    grantExcept(JoinPath(tree, name), access, excluded, list, out);
  }
}

void add(std::vector<PathGrant>& out, const std::string& path, unsigned access) {
  if (!path.empty() && path[0] == '/') out.push_back({CleanPath(path), access});
}

}  // namespace

std::vector<std::string> ListDirectory(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

const std::vector<std::string>& SystemReadTrees() {
  static const std::vector<std::string> trees = {"/usr",           "/bin",
                                                 "/sbin",          "/lib",
                                                 "/lib32",         "/lib64",
                                                 "/libx32",        "/etc",
                                                 "/opt",           "/proc",
                                                 "/dev",           "/sys/devices/system/cpu",
                                                 "/sys/fs/cgroup", "/run/systemd/resolve"};
  return trees;
}

const std::vector<std::string>& SystemProgramTrees() {
  static const std::vector<std::string> trees = {"/usr",   "/bin",   "/sbin",   "/lib",
                                                 "/lib32", "/lib64", "/libx32", "/opt"};
  return trees;
}

std::vector<PathGrant> StaticGrants(const ContainmentSettings& settings, const RunPlaces& places,
                                    const std::vector<std::string>& pathDirs, const ListEntries& list) {
  std::vector<PathGrant> out;
  const bool writes = !places.readOnly;
  const bool everywhere = settings.read == CommandRead::All;

  if (everywhere) {
    add(out, "/", kRead);
  } else {
    for (const std::string& t : SystemReadTrees()) add(out, t, kRead);
    for (const std::string& d : pathDirs) add(out, d, kRead);
  }

  // Programs: from anywhere, except that at the read-only level nothing the client could have
  // written runs (the sandbox and the temporary directories), and with system reads only the
  // system's own programs and the server's PATH run, besides the run's own places.
  if (everywhere && writes) {
    add(out, "/", kExecute);
  } else {
    std::vector<std::string> excluded;
    if (!writes) excluded = {CleanPath(places.root), CleanPath(places.tempParent)};
    std::vector<std::string> trees = SystemProgramTrees();
    for (const std::string& d : pathDirs) {
      if (!d.empty() && d[0] == '/') trees.push_back(CleanPath(d));
    }
    for (const std::string& t : trees) grantExcept(t, kExecute, excluded, list, out);
  }

  // Devices every program may need; at the read-only level only the null device takes writes.
  add(out, "/dev/null", kRead | kWrite | kDevice);
  add(out, "/dev/zero", writes ? kRead | kWrite | kDevice : kRead);
  add(out, "/dev/full", writes ? kRead | kWrite | kDevice : kRead);
  // A terminal's output is shown, not kept: interactive programs speak through it at every level.
  add(out, "/dev/tty", kRead | kWrite | kDevice);
  add(out, "/dev/pts", kRead | kWrite | kDevice);
  add(out, "/dev/ptmx", kRead | kWrite | kDevice);
  if (writes) add(out, "/dev/shm", kRead | kWrite);  // POSIX semaphores and shared memory

  const unsigned extra = writes ? kRead | kWrite | kExecute : kRead;
  for (const std::string& w : settings.writable) add(out, w, extra);
  if (!settings.cacheDir.empty() && !Within(CleanPath(settings.cacheDir), CleanPath(places.root))) {
    add(out, settings.cacheDir, writes ? kRead | kWrite : kRead);
  }
  return out;
}

std::vector<PathGrant> RunGrants(const RunPlaces& places) {
  std::vector<PathGrant> out;
  add(out, places.root, places.readOnly ? kRead : kRead | kWrite | kExecute);
  add(out, places.temp, places.readOnly ? kRead | kWrite : kRead | kWrite | kExecute);
  return out;
}

std::vector<PathGrant> CommandGrants(const ContainmentSettings& settings, const RunPlaces& places,
                                     const std::vector<std::string>& pathDirs, const ListEntries& list) {
  std::vector<PathGrant> out = StaticGrants(settings, places, pathDirs, list);
  std::vector<PathGrant> run = RunGrants(places);
  out.insert(out.end(), run.begin(), run.end());
  return out;
}

std::vector<PathGrant> ServerGrants(const ContainmentSettings& settings, const std::string& root,
                                    const std::string& tempParent) {
  ContainmentSettings everything = settings;
  everything.read = CommandRead::All;
  RunPlaces places{.root = root, .tempParent = tempParent, .temp = tempParent, .readOnly = false};
  std::vector<PathGrant> out = CommandGrants(everything, places, {});
  add(out, "/", kDevice);
  return out;
}

std::vector<std::string> ContainedEnvironment(const ContainmentSettings& settings, std::string_view temp) {
  std::vector<std::string> env;
  const std::string t(temp);
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) env.push_back(std::string(name) + "=" + t);
  if (!settings.cacheDir.empty()) {
    const std::string& c = settings.cacheDir;
    env.push_back("XDG_CACHE_HOME=" + c);
    env.push_back("npm_config_cache=" + c + "/npm");
    env.push_back("PIP_CACHE_DIR=" + c + "/pip");
    env.push_back("GOCACHE=" + c + "/go-build");
    env.push_back("GOMODCACHE=" + c + "/go-mod");
    env.push_back("CARGO_HOME=" + c + "/cargo");
  }
  return env;
}

}  // namespace harborvault::sandbox::confine
