// The command checks with hostile commands, arguments and environments. No command is run and no
// file is touched: the checks only look. An accepted rm or rmdir names nothing outside the root,
// by the text of its arguments or through the links the kernel would follow, and a higher
// permission level never refuses what a lower one allows.
//
// Input: one control byte, then lines. The first line is the command; a line that starts with
// \x01 is an environment entry (NAME=value), one that starts with \x02 asks for a working
// directory (taken when validatePath takes it); every other line is an argument.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_tools.hpp"
#include "sandbox/confine/paths.hpp"
#include "sandbox/service.hpp"
#include "util/fd.hpp"

namespace {

namespace fs = std::filesystem;
using namespace harborvault;
using namespace harborvault::sandbox::confine;

// A root with a nested working directory, links that lead up, out and around, and a sibling
// whose name the root's is a prefix of.
struct Tree {
  fs::path base;
  std::string root;      // as the service names it
  std::string rootReal;  // with every link resolved
  std::string workDir;   // root/w/x
  std::shared_ptr<sandbox::Service> service;
  Tree() {
    base = fs::temp_directory_path() / ("hv_command_check_fuzz_" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "box" / "w" / "x");
    fs::create_directories(base / "box" / "d");
    fs::create_directories(base / "box2");
    fs::create_directories(base / "outside" / "d");
    auto made = sandbox::NewService((base / "box").string(), fuzz::QuietLogger());
    if (!made.ok()) std::abort();
    service = made.value();
    root = service->SandboxDir();
    rootReal = fs::canonical(root).string();
    workDir = root + "/w/x";
    const fs::path box = base / "box";
    std::fclose(std::fopen((box / "d" / "f").c_str(), "w"));
    std::fclose(std::fopen((base / "outside" / "secret").c_str(), "w"));
    fs::create_directory_symlink("..", box / "w" / "up");
    fs::create_directory_symlink("../../..", box / "w" / "x" / "upup");
    fs::create_directory_symlink("../outside", box / "out");
    fs::create_directory_symlink("../box2", box / "w" / "sib");
    fs::create_directory_symlink(rootReal + "/d", box / "abs_in");
    fs::create_directory_symlink(fs::canonical(base / "outside").string(), box / "w" / "abs_out");
    fs::create_symlink("loop2", box / "loop1");
    fs::create_symlink("loop1", box / "loop2");
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

// Where the kernel takes arg, started in dirFd: its directories followed, the last component not
// (rm removes a link, not its target) unless it is "." or "..", or a slash follows it. True when
// that place lies outside rootReal; false when inside, or when the way there does not exist.
bool leadsOutside(int dirFd, const std::string& arg, const std::string& rootReal) {
  std::string parent = arg, last;
  const bool followAll = arg.back() == '/';
  if (!followAll) {
    std::size_t slash = arg.rfind('/');
    last = slash == std::string::npos ? arg : arg.substr(slash + 1);
    parent = slash == std::string::npos ? "." : arg.substr(0, slash + 1);
    if (last == "." || last == "..") {
      parent = arg;
      last.clear();
    }
  }
  util::UniqueFD fd(::openat(dirFd, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  char buf[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd.get())).c_str(), buf, sizeof buf);
  if (n < 0) std::abort();
  const std::string place = JoinPath(std::string(buf, static_cast<std::size_t>(n)), last);
  return !Within(place, rootReal);
}

// The arguments rm and rmdir take for paths: all but the options ("-x", "--x") before "--".
std::vector<std::string> pathArguments(const std::vector<std::string>& args) {
  std::vector<std::string> paths;
  bool optionsEnded = false;
  for (const std::string& arg : args) {
    if (arg.empty()) continue;
    if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      optionsEnded = arg == "--";
      continue;
    }
    paths.push_back(arg);
  }
  return paths;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Tree tree;
  if (size == 0) return 0;
  sandbox::Service& service = *tree.service;
  const std::uint8_t control = data[0];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string workDir = tree.workDir;
  for (bool first = true; first || !in.empty(); first = false) {
    const std::size_t nl = in.find('\n');
    std::string line(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    if (first) {
      command = line;
    } else if (!line.empty() && line[0] == '\x01') {
      const std::size_t eq = line.find('=');
      env[line.substr(1, eq == std::string::npos ? std::string::npos : eq - 1)] =
          eq == std::string::npos ? "" : line.substr(eq + 1);
    } else if (!line.empty() && line[0] == '\x02') {
      // Only a directory that exists, named without NUL: RunProcess starts a command nowhere else
      // (the kernel would read such a name only up to the NUL).
      auto wd = service.validatePath(line.substr(1));
      if (wd.ok() && wd.value().find('\0') == std::string::npos && fs::is_directory(wd.value())) workDir = wd.value();
    } else {
      args.push_back(line);
    }
  }

  // The ceiling and the service's level from the control byte (the ceiling lifted first, so that
  // the level is taken, then lowered, which lowers the level with it); each request at every level.
  const sandbox::CommandPermissionLevel ceiling = control & 3;
  service.SetMaxPermissionLevel(3);
  (void)service.SetPermissionLevel(sandbox::SetPermissionLevelRequest{.Level = (control >> 2) & 3});
  service.SetMaxPermissionLevel(ceiling);
  const sandbox::StringMap environment = (control & 0x10) ? sandbox::StringMap(env) : std::nullopt;
  bool allowed[4];
  for (sandbox::CommandPermissionLevel level = 0; level <= 3; ++level) {
    allowed[level] = service.checkCommandPermission(command, args, level, environment).ok();
  }
  for (sandbox::CommandPermissionLevel level = 1; level < ceiling; ++level) {
    fuzz::Check(!allowed[level] || allowed[level + 1], "a higher level allows what a lower one does");
  }
  // A number beyond the known levels restricts nothing, as 3 does.
  for (sandbox::CommandPermissionLevel odd : {-1L, 4L, 1000L}) {
    fuzz::Check(service.checkCommandPermission(command, args, odd, environment).ok() == allowed[3],
                "an unknown level is level 3");
  }

  // The single-threaded harness is the only user of the service: no lock is needed for the policy
  // that validateCommandPaths reads.
  util::UniqueFD workDirFd(::open(workDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  fuzz::Check(static_cast<bool>(workDirFd), "the working directory opens");
  const std::vector<std::string> paths = pathArguments(args);
  (void)service.validateCommandPaths(command, args, workDir);
  for (const char* removal : {"rm", "rmdir", "/bin/rm"}) {
    if (!service.validateCommandPaths(removal, args, workDir).ok()) continue;
    for (const std::string& path : paths) {
      fuzz::Check(Within(path[0] == '/' ? CleanPath(path) : JoinPath(workDir, path), tree.root),
                  "an accepted removal names nothing outside the root");
      // An argument holding NUL never reaches the kernel (RunProcess refuses it): its text is all.
      if (path.find('\0') == std::string::npos) {
        fuzz::Check(!leadsOutside(workDirFd.get(), path, tree.rootReal), "an accepted removal leads nowhere outside");
      }
    }
  }
  // The removal check alone: whatever it lets through does not lead out through a link. (The
  // text alone may still climb above the root through a directory that does not exist.)
  util::UniqueFD rootFd;
  for (const std::string& path : paths) {
    if (path.find('\0') != std::string::npos) continue;
    if (service.checkRemovalTarget(rootFd, path, workDir).ok()) {
      fuzz::Check(!leadsOutside(workDirFd.get(), path, tree.rootReal), "the removal check lets nothing lead outside");
    }
  }
  return 0;
}
