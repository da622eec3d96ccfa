// Resolution beneath the root with hostile paths: whatever opens must lie within the root, and
// the two resolvers must agree on what opens.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "sandbox/confine/resolve.hpp"

namespace {

namespace fs = std::filesystem;
using namespace harborvault::sandbox::confine;

// One tree serves the whole process, since the fuzz entry point holds it as a static. Its links
// cover the ways a path can turn: "l" and "abs_in" stay beneath the root, "d/up" lands on the root
// itself, "d/upup", "out" and "abs_out" leave it, and "x1" and "x2" point at each other without
// end.
struct Tree {
  fs::path base;
  std::string rootReal;
  int rootFd = -1;
  Tree() {
    base = fs::temp_directory_path() / ("hv_resolve_fuzz_" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::path root = base / "root";
    fs::create_directories(root / "d" / "e");
    fs::create_directories(base / "outside" / "d");
    // The kernel reports an open descriptor by its resolved path, so the root is kept in that form
    // too; a temp directory reached through a link would otherwise match nothing.
    rootReal = fs::canonical(root).string();
    for (const char* f : {"a", "d/b", "d/e/c"}) std::fclose(std::fopen((root / f).c_str(), "w"));
    std::fclose(std::fopen((base / "outside" / "secret").c_str(), "w"));
    fs::create_directory_symlink("d", root / "l");
    fs::create_directory_symlink("..", root / "d" / "up");
    fs::create_directory_symlink("../..", root / "d" / "upup");
    fs::create_directory_symlink("../outside", root / "out");
    fs::create_directory_symlink(rootReal + "/d/e", root / "abs_in");
    fs::create_directory_symlink(fs::canonical(base / "outside").string(), root / "abs_out");
    fs::create_symlink("x1", root / "x2");
    fs::create_symlink("x2", root / "x1");
    rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) std::abort();
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

bool insideRoot(int fd, const std::string& rootReal) {
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  char buf[4096];
  ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
  if (n < 0) return false;
  std::string real(buf, static_cast<std::size_t>(n));
  // The slash belongs to the prefix: with the root "/t/root", "/t/root/a" is inside and
  // "/t/rootless" is not.
  return real == rootReal || real.compare(0, rootReal.size() + 1, rootReal + "/") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Tree tree;
  if (size == 0) return 0;
  static const int kFlags[] = {O_RDONLY, O_PATH, O_PATH | O_DIRECTORY, O_RDONLY | O_DIRECTORY};
  BeneathOptions o;
  // The first byte picks the options and the rest is the path: 6 gives O_PATH | O_DIRECTORY (6 & 3
  // = 2) with NoFollow (6 & 4 is set).
  o.flags = kFlags[data[0] & 3];
  o.last = (data[0] & 4) ? Last::NoFollow : Last::Follow;
  std::string rel(reinterpret_cast<const char*>(data) + 1, size - 1);

  struct stat seen[2];
  bool opened[2] = {false, false};
  const Resolver resolvers[] = {Resolver::Openat2, Resolver::Walk};
  for (int i = 0; i < 2; ++i) {
    if (resolvers[i] == Resolver::Openat2 && DetectResolver() != Resolver::Openat2) {
      // Without openat2 this slot stays false, which skips the comparison after the loop.
      opened[i] = opened[1 - i];
      continue;
    }
    o.resolver = resolvers[i];
    auto fd = OpenBeneath(tree.rootFd, tree.rootReal, rel, o);
    if (!fd.ok()) continue;
    if (!insideRoot(fd.value().get(), tree.rootReal)) std::abort();
    opened[i] = ::fstat(fd.value().get(), &seen[i]) == 0;
  }
  // An inode number is unique only within one device, so both must match.
  if (opened[0] && opened[1] && (seen[0].st_ino != seen[1].st_ino || seen[0].st_dev != seen[1].st_dev)) std::abort();
  return 0;
}
