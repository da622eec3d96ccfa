// What a contained command may touch, as plain data: which trees it reads, writes, runs programs
// from and drives devices in, at each setting and level. The process room turns these grants into
// kernel rules; here they are only paths and rights, so every row of the security model can be
// read and tested without a kernel.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace harborvault::sandbox::confine {

enum class CommandRead { All, System };

// The operator's choices, fixed at start-up.
struct ContainmentSettings {
  bool enabled = true;
  bool network = true;
  CommandRead read = CommandRead::All;
  std::vector<std::string> writable;  // extra writable trees, absolute and clean
  std::string cacheDir;               // where per-user caches go; absolute and clean, may be empty
};

// Rights over a tree (or a single file), combined as flags.
enum Access : unsigned {
  kRead = 1,     // read files, list directories
  kWrite = 2,    // create, change, rename and remove (never device nodes)
  kExecute = 4,  // run programs
  kDevice = 8,   // ioctl on device files (terminals)
};

struct PathGrant {
  std::string path;
  unsigned access = 0;
  bool operator==(const PathGrant&) const = default;
};

// One run's places: the sandbox root, the directory every run's temporary directory is made in,
// this run's own, and whether it runs at the read-only level.
struct RunPlaces {
  std::string root;
  std::string tempParent;
  std::string temp;
  bool readOnly = false;
};

// The entries of a directory (names only); empty when it cannot be read.
using ListEntries = std::function<std::vector<std::string>(const std::string& dir)>;
std::vector<std::string> ListDirectory(const std::string& dir);

// The trees a command reads with -command-read system, besides its own places.
const std::vector<std::string>& SystemReadTrees();
// The trees programs are run from where running is not allowed everywhere.
const std::vector<std::string>& SystemProgramTrees();

// Every grant of one run. Grants never overlap in a way that matters: the kernel adds them up, so
// a tree where programs must not run (the sandbox and the temporary directory at the read-only
// level) is left out of every execute grant by granting its siblings one by one instead of their
// common ancestor. pathDirs are the absolute directories of the server's PATH.
std::vector<PathGrant> CommandGrants(const ContainmentSettings& settings, const RunPlaces& places,
                                     const std::vector<std::string>& pathDirs, const ListEntries& list = ListDirectory);

// The grants that do not depend on the run (everything but the root and the temporary directory),
// so that they can be opened once; CommandGrants is these plus RunGrants.
std::vector<PathGrant> StaticGrants(const ContainmentSettings& settings, const RunPlaces& places,
                                    const std::vector<std::string>& pathDirs, const ListEntries& list = ListDirectory);
std::vector<PathGrant> RunGrants(const RunPlaces& places);

// The server's own grants when it confines itself: it reads and runs anything (its commands'
// programs are run through its own domain too), and writes only where its commands may at their
// most (the root, the temporary directories, the cache, the extra trees, the devices).
std::vector<PathGrant> ServerGrants(const ContainmentSettings& settings, const std::string& root,
                                    const std::string& tempParent);

// Variables that send a program's temporary files and per-user caches where it may write, as
// "NAME=value"; the command's own environment wins over them.
std::vector<std::string> ContainedEnvironment(const ContainmentSettings& settings, std::string_view temp);

}  // namespace harborvault::sandbox::confine
