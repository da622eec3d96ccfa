// The grants of a contained command at each setting and level, as data: which trees it reads,
// writes and runs programs from. The kernel adds grants up, so the tests look at what the union
// covers, not at the list's order.
#include "sandbox/confine/command_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "sandbox/confine/paths.hpp"

namespace harborvault::sandbox::confine {
namespace {

// A file system of a few directories, so that splitting a tree around the sandbox is repeatable.
std::vector<std::string> fakeList(const std::string& dir) {
  // Only /opt and the directory that holds the box have entries, and the names are bare, as in a
  // directory listing. /opt/box-parent/box is the root that the read-only split test passes to
  // places(); the default root /srv/box lies outside this tree.
  static const std::map<std::string, std::vector<std::string>> tree = {
      {"/opt", {"tools", "box-parent", "other"}},
      {"/opt/box-parent", {"box", "sibling"}},
  };
  auto it = tree.find(dir);
  // A directory that isn't in the map lists as empty, not as an error, so a caller sees no
  // difference between the two.
  return it == tree.end() ? std::vector<std::string>{} : it->second;
}

// The rights the union of grants gives at path.
unsigned rightsAt(const std::vector<PathGrant>& grants, const std::string& path) {
  unsigned r = 0;
  for (const PathGrant& g : grants) {
    // Within takes the inner path first and the tree second. Bits are only ever added, so a narrow
    // grant can't take back what a broader one gave; a place with fewer rights has to be left out
    // of the broad grant altogether.
    if (Within(path, g.path)) r |= g.access;
  }
  return r;
}

// The temporary directory lies one level below its parent, so a path such as /tmp/hv-tasks/run-2
// stands for another run that shares the parent but not the grant.
RunPlaces places(bool readOnly, std::string root = "/srv/box") {
  return {.root = root, .tempParent = "/tmp/hv-tasks", .temp = "/tmp/hv-tasks/run-1", .readOnly = readOnly};
}

TEST(CommandGrants, WhatEachPlaceAllowsAtEachSettingAndLevel) {
  struct Case {
    const char* name;
    CommandRead read;
    bool readOnly;
    std::string path;
    // The exact union of rights, so one right too many fails just as one too few does. Zero means
    // that no grant covering the path gives anything.
    unsigned expected;
  };
  // Rows differ in one thing at a time where possible. At the read-only level /srv/box drops from
  // read, write and run to read alone, while the run's own temporary directory keeps writing but
  // loses running. With system reads, /root/.ssh/id_rsa gets 0, yet the sandbox keeps the same
  // rights as with All.
  const Case cases[] = {
      {"sandbox, default", CommandRead::All, false, "/srv/box/a/b", kRead | kWrite | kExecute},
      {"temporary directory, default", CommandRead::All, false, "/tmp/hv-tasks/run-1/x", kRead | kWrite | kExecute},
      {"another run's temporary directory", CommandRead::All, false, "/tmp/hv-tasks/run-2/x", kRead | kExecute},
      {"home directory, default", CommandRead::All, false, "/root/.bashrc", kRead | kExecute},
      {"system program", CommandRead::All, false, "/usr/bin/cat", kRead | kExecute},
      {"null device", CommandRead::All, false, "/dev/null", kRead | kWrite | kDevice | kExecute},
      {"shared memory", CommandRead::All, false, "/dev/shm/sem.x", kRead | kWrite | kExecute},
      {"terminals", CommandRead::All, false, "/dev/pts/3", kRead | kWrite | kDevice | kExecute},
      {"sandbox, read-only level", CommandRead::All, true, "/srv/box/a", kRead},
      {"temporary directory, read-only level", CommandRead::All, true, "/tmp/hv-tasks/run-1/x", kRead | kWrite},
      {"system program, read-only level", CommandRead::All, true, "/usr/bin/cat", kRead | kExecute},
      {"home directory, read-only level", CommandRead::All, true, "/root/bin/tool", kRead},
      {"shared memory, read-only level", CommandRead::All, true, "/dev/shm/sem.x", kRead},
      {"zero device, read-only level", CommandRead::All, true, "/dev/zero", kRead},
      {"null device, read-only level", CommandRead::All, true, "/dev/null", kRead | kWrite | kDevice},
      {"home directory, system reads", CommandRead::System, false, "/root/.ssh/id_rsa", 0},
      {"other users' files, system reads", CommandRead::System, false, "/home/u/notes", 0},
      {"configuration, system reads", CommandRead::System, false, "/etc/passwd", kRead},
      {"system program, system reads", CommandRead::System, false, "/usr/bin/cat", kRead | kExecute},
      {"a PATH directory, system reads", CommandRead::System, false, "/root/.local/bin/tool", kRead | kExecute},
      {"sandbox, system reads", CommandRead::System, false, "/srv/box/x", kRead | kWrite | kExecute},
      {"sandbox, system reads, read-only level", CommandRead::System, true, "/srv/box/x", kRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContainmentSettings s{.read = c.read};
    // /root/.local/bin is handed over as the PATH directory in each case. /root/bin/tool is not
    // below it, which is why that row expects reading only at the read-only level.
    auto grants = CommandGrants(s, places(c.readOnly), {"/root/.local/bin"}, fakeList);
    EXPECT_EQ(rightsAt(grants, c.path), c.expected);
  }
}

TEST(CommandGrants, AtTheReadOnlyLevelNothingRunsFromTheSandboxEvenInsideASystemTree) {
  // The sandbox lies inside /opt, where programs may run: /opt is granted around it.
  ContainmentSettings s;
  // Walking down from /opt towards the box, fakeList gives tools, box-parent and other, then box
  // and sibling. Granting /opt/tools, /opt/other and /opt/box-parent/sibling covers the tree
  // without touching the box.
  auto grants = CommandGrants(s, places(true, "/opt/box-parent/box"), {}, fakeList);
  EXPECT_EQ(rightsAt(grants, "/opt/box-parent/box/tool") & kExecute, 0u);
  EXPECT_EQ(rightsAt(grants, "/opt/box-parent/sibling/tool") & kExecute, kExecute);
  EXPECT_EQ(rightsAt(grants, "/opt/tools/x") & kExecute, kExecute);
  EXPECT_EQ(rightsAt(grants, "/usr/bin/ls") & kExecute, kExecute);
  // No grant names an ancestor of the sandbox with the right to run.
  for (const PathGrant& g : grants) {
    // This looks at the grants themselves and not just at sample paths, so a run grant on /opt or
    // /opt/box-parent would fail even if no probe above caught it. Grants without the right to run
    // are passed over: an ancestor may still be readable.
    if (g.access & kExecute) {
      EXPECT_FALSE(Within("/opt/box-parent/box", g.path)) << g.path;
    }
  }
}

TEST(CommandGrants, ExtraWritableTreesAndAnOutsideCacheAreWritableAboveTheReadOnlyLevel) {
  // Both directories lie outside the default root /srv/box, so the sandbox's own grant can't be
  // what makes them writable.
  ContainmentSettings s{.writable = {"/var/cache/shared"}, .cacheDir = "/var/cache/hv"};
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly);
    auto grants = CommandGrants(s, places(readOnly), {}, fakeList);
    // The mask is turned into a bool first, so one line checks both levels: writable when readOnly
    // is false, not writable when it is true.
    EXPECT_EQ((rightsAt(grants, "/var/cache/shared/pkg") & kWrite) != 0, !readOnly);
    EXPECT_EQ((rightsAt(grants, "/var/cache/hv/pip") & kWrite) != 0, !readOnly);
    // A neighbour in the same /var/cache stays unwritable at both levels, which shows that the
    // grants name the two directories and not their common parent.
    EXPECT_EQ(rightsAt(grants, "/var/cache/other") & kWrite, 0u);
  }
}

TEST(ContainedEnvironment, TemporaryFilesAndCachesGoWhereTheCommandMayWrite) {
  ContainmentSettings s{.cacheDir = "/srv/box/.cache"};
  auto env = ContainedEnvironment(s, "/tmp/hv-tasks/run-1");
  // Whole NAME=value entries are searched for, so a right name with a wrong directory fails. Each
  // tool gets its own subdirectory of the cache, for example /srv/box/.cache/pip.
  for (const char* want : {"TMPDIR=/tmp/hv-tasks/run-1", "TMP=/tmp/hv-tasks/run-1", "XDG_CACHE_HOME=/srv/box/.cache",
                           "PIP_CACHE_DIR=/srv/box/.cache/pip", "npm_config_cache=/srv/box/.cache/npm",
                           "GOCACHE=/srv/box/.cache/go-build", "CARGO_HOME=/srv/box/.cache/cargo"}) {
    EXPECT_NE(std::find(env.begin(), env.end(), want), env.end()) << want;
  }
  // With no cache directory set, the cache variables must be left out, not set to an empty value
  // or to a path such as /pip.
  s.cacheDir.clear();
  env = ContainedEnvironment(s, "/t");
  EXPECT_EQ(
      std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.find("CACHE") != std::string::npos; }),
      0);
}

}  // namespace
}  // namespace harborvault::sandbox::confine
