#include "sandbox/service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "sandbox/constants.hpp"

namespace harborvault::sandbox {

using namespace confine;

Service::Service(std::string sandboxDir, std::string sandboxReal, Logger logger, Resolver resolver)
    : sandboxDir(std::move(sandboxDir)),
      sandboxReal(std::move(sandboxReal)),
      resolver(resolver),
      logger(logger),
      blacklistCommands(kDefaultBlacklistCommands.begin(), kDefaultBlacklistCommands.end()),
      blacklistDirs(kDefaultBlacklistDirs.begin(), kDefaultBlacklistDirs.end()),
      auditLogger(logger.Named("audit").Unfiltered()) {
  commandHistory.reserve(100);
}

Service::~Service() = default;

void Service::SetLimits(const types::SandboxLimits& l) {
  if (l.MaxReadBytes > 0) maxReadBytes.store(l.MaxReadBytes);
  if (l.MaxEntries > 0) maxEntries.store(l.MaxEntries);
}

types::SandboxLimits Service::Limits() const {
  return types::SandboxLimits{.MaxReadBytes = maxReadBytes.load(), .MaxEntries = maxEntries.load()};
}

Status MkdirAll(const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  std::size_t slash = path.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    if (Status st2 = MkdirAll(path.substr(0, slash), mode); !st2.ok()) return st2;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Another thread may have created it meanwhile; only a directory will do.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, err);
  }
  return {};
}

Result<std::shared_ptr<Service>> NewService(const std::string& sandboxDir, Logger logger) {
  return NewService(sandboxDir, std::move(logger), DetectResolver());
}

Result<std::shared_ptr<Service>> NewService(const std::string& sandboxDir, Logger logger, Resolver resolver) {
  if (sandboxDir.empty()) return Error("sandbox directory cannot be empty");
  if (!logger) return Error("logger cannot be nil");
  std::string abs = sandboxDir;
  if (abs[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return Wrap("failed to get absolute path", FromErrorCode(std::error_code(errno, std::generic_category())));
    }
    abs = JoinPath(cwd, abs);
  } else {
    abs = CleanPath(abs);
  }
  if (Status st = MkdirAll(abs, 0755); !st.ok()) return Wrap("failed to create sandbox directory", st.error());
  char real[PATH_MAX];
  if (::realpath(abs.c_str(), real) == nullptr) {
    return Wrap("failed to create sandbox directory", PathError("realpath", abs, errno));
  }
  return std::make_shared<Service>(abs, std::string(real), logger, resolver);
}

// Opened for every operation instead of held for the service's life: delete of "." removes the
// root and a later create makes a new one, and each operation must act in the root that exists
// when it starts. One open of the operator's own path is as cheap as comparing a held
// descriptor's st_dev/st_ino with the path's, and it is never a path a client chose.
Result<util::UniqueFD> Service::openRoot(bool create) const {
  int fd = util::OpenRetry(sandboxDir.c_str(), O_PATH | O_DIRECTORY);
  if (fd < 0 && errno == ENOENT && create) {
    if (Status made = MkdirAll(sandboxDir, 0755); !made.ok()) return made.error();
    fd = util::OpenRetry(sandboxDir.c_str(), O_PATH | O_DIRECTORY);
  }
  if (fd < 0) return PathError("open", sandboxDir, errno);
  return util::UniqueFD(fd);
}

std::string GetDefaultSandboxDir() {
  for (const char* name : {"TEMP", "TMP"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return JoinPath(v, kSandboxFolderName);
  }
  // No Windows-style fallback drive here: the system temporary directory is the natural home.
  const char* tmpdir = std::getenv("TMPDIR");
  return JoinPath(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp", kSandboxFolderName);
}

std::string Service::getCurrentWorkDir() const {
  std::shared_lock lock(mu);
  return currentWorkDir;
}

GetWorkingDirectoryResponse Service::GetWorkingDirectory(const GetWorkingDirectoryRequest&) const {
  std::shared_lock lock(mu);
  return GetWorkingDirectoryResponse{currentWorkDir};
}

}  // namespace harborvault::sandbox
