// The readings behind get_system_info, taken from /proc, /sys, os-release, uname(2) and
// getifaddrs(3). The file locations are parameters so that a prepared folder can stand in for a
// machine whose files are missing or unusual; Service::GetSystemInfo always reads the real ones.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "types/records.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"

namespace harborvault::sandbox::system {

struct SystemPaths {
  std::string proc = "/proc";
  std::string sys = "/sys";
  // Tried in order; the first that can be read describes the distribution.
  std::vector<std::string> osRelease = {"/etc/os-release", "/usr/lib/os-release"};
};

// Per-processor usage measured against the previous reading, so that a caller never waits for a
// sampling interval. All callers share one previous reading: two calls close together split the
// interval between them.
class CPUUsageSampler {
 public:
  // Takes the first reading, the baseline of the first Sample.
  explicit CPUUsageSampler(std::string procDir = "/proc");
  // Busy percentage (0 to 100) of each logical processor since the previous reading; nullopt when
  // /proc/stat cannot be read, there was no previous reading, or the processor count changed.
  std::optional<std::vector<double>> Sample();

  struct Ticks {
    double total = 0;  // every state except guest time, which user and nice already contain
    double busy = 0;   // total less idle and I/O wait
  };

 private:
  std::string procDir;
  std::mutex mu;
  std::optional<std::vector<Ticks>> last;  // guarded by mu
};

// The Go name of the architecture this program was built for ("amd64", "arm64", ...).
std::string BuildArchitecture();

Result<types::OSInfo> getOSInfo(const SystemPaths& paths);
// usage may be null: usage_percent is then left absent.
Result<types::CPUInfo> getCPUInfo(const SystemPaths& paths, CPUUsageSampler* usage);
Result<types::MemoryInfo> getMemoryInfo(const SystemPaths& paths);
// Every interface that is not a loopback one, in the kernel's order.
Result<std::vector<types::NetworkInfo>> getNetworkInfo(const SystemPaths& paths);

// The whole answer: each of the four readings that fails is logged at Warn and left empty.
types::GetSystemInfoResponse collectSystemInfo(const SystemPaths& paths, CPUUsageSampler* usage, const Logger& logger);

}  // namespace harborvault::sandbox::system
