// get_system_info: operating system, processor and memory readings, and the answer put together.
// Network interfaces are read in network.cpp.
#include "sandbox/system/sysinfo.hpp"

#include <dirent.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "sandbox/service.hpp"
#include "sandbox/system/proc_read.hpp"

namespace harborvault::sandbox::system {

namespace {

// ---- operating system ----

// os-release values may be quoted; double quotes allow backslash escapes.
std::string unquoteOSReleaseValue(std::string_view v) {
  // The size test keeps a lone quote from being taken as a pair. Text in single quotes is taken
  // literally.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    v = v.substr(1, v.size() - 2);
    for (std::size_t i = 0; i < v.size(); ++i) {
      // A backslash is skipped and the character after it copied, so a\"b gives a"b. A backslash
      // at the very end has nothing to escape and is copied itself.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return std::string(v);
}

// Uses the first path that can be read and ignores the later ones, even if that file holds no
// usable line. When none can be read the map is empty, which getOSInfo accepts.
std::map<std::string, std::string, std::less<>> readOSRelease(const SystemPaths& paths) {
  std::map<std::string, std::string, std::less<>> values;
  for (const std::string& path : paths.osRelease) {
    Result<std::string> text = ReadWholeFile(path);
    if (!text.ok()) continue;
    for (std::string_view line : SplitLines(text.value())) {
      line = Trim(line);
      if (line.empty() || line.front() == '#') continue;
      std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      values.emplace(std::string(Trim(line.substr(0, eq))), unquoteOSReleaseValue(Trim(line.substr(eq + 1))));
    }
    break;
  }
  return values;
}

// The family a distribution belongs to, by its own ID first and then by the IDs it names as
// relatives; an unknown distribution falls back to its closest relative, then to itself.
std::string platformFamily(std::string_view id, std::string_view idLike) {
  static constexpr std::pair<std::string_view, std::string_view> kFamilies[] = {{"debian", "debian"},
                                                                                {"ubuntu", "debian"},
                                                                                {"linuxmint", "debian"},
                                                                                {"raspbian", "debian"},
                                                                                {"fedora", "fedora"},
                                                                                {"rhel", "rhel"},
                                                                                {"centos", "rhel"},
                                                                                {"rocky", "rhel"},
                                                                                {"almalinux", "rhel"},
                                                                                {"ol", "rhel"},
                                                                                {"amzn", "rhel"},
                                                                                {"scientific", "rhel"},
                                                                                {"sles", "suse"},
                                                                                {"opensuse", "suse"},
                                                                                {"opensuse-leap", "suse"},
                                                                                {"suse", "suse"},
                                                                                {"opensuse-tumbleweed", "suse"},
                                                                                {"arch", "arch"},
                                                                                {"manjaro", "arch"},
                                                                                {"gentoo", "gentoo"},
                                                                                {"alpine", "alpine"},
                                                                                {"slackware", "slackware"}};
  // The distribution's own ID goes first so that it wins over its relatives. With id "pop" and
  // idLike "ubuntu debian", "pop" is not in the table, so "ubuntu" decides and the result is
  // "debian".
  std::vector<std::string_view> words{id};
  std::string_view rest = idLike;
  while (!rest.empty()) {
    std::size_t sp = rest.find(' ');
    if (sp != 0) words.push_back(rest.substr(0, sp));
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  for (std::string_view w : words) {
    for (const auto& [name, family] : kFamilies) {
      if (w == name) return std::string(family);
    }
  }
  return std::string(words.size() > 1 ? words[1] : id);
}

// Takes the boot time, in seconds since the epoch, from the "btime" line of /proc/stat. getOSInfo
// fails as a whole when this fails.
Result<std::int64_t> readBootTime(const SystemPaths& paths) {
  std::string path = paths.proc + "/stat";
  Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) return text.error();
  for (std::string_view line : SplitLines(text.value())) {
    if (line.starts_with("btime ")) {
      unsigned long long v = 0;
      if (ParseUint(line.substr(6), v)) return static_cast<std::int64_t>(v);
    }
  }
  return Error("boot time not found in " + path);
}

// ---- processor ----

// Fields of /proc/cpuinfo, one map per "processor" entry. Lines before the first entry and after
// the last (some architectures add machine-wide lines there) go to the nearest entry.
std::vector<std::map<std::string, std::string, std::less<>>> parseCPUInfo(std::string_view text) {
  std::vector<std::map<std::string, std::string, std::less<>>> entries;
  for (std::string_view line : SplitLines(text)) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(Trim(line.substr(0, colon)));
    std::string_view value = Trim(line.substr(colon + 1));
    // The match is case-sensitive: a "Processor" line does not start an entry. Lines ahead of the
    // first "processor" open an entry without that key, which getCPUInfo does not count as a
    // logical core.
    if (key == "processor" || entries.empty()) entries.emplace_back();
    entries.back().emplace(std::move(key), std::string(value));
  }
  return entries;
}

// Returns the value of the first key that is present and not empty, in the order given. "" means
// none was found, and the number parsers reject it.
std::string firstOf(const std::map<std::string, std::string, std::less<>>& entry,
                    std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (auto it = entry.find(k); it != entry.end() && !it->second.empty()) return it->second;
  }
  return "";
}

// Distinct topology lists of the processors: one per physical core.
std::int64_t physicalCoresFromSysfs(const SystemPaths& paths) {
  // Threads of one core read the same list, so the set keeps one string for each core: if cpu0 and
  // cpu4 both read "0,4", they count once. 0 means nothing could be read.
  std::string base = paths.sys + "/devices/system/cpu";
  DIR* dir = ::opendir(base.c_str());
  if (dir == nullptr) return 0;
  std::set<std::string> cores;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    // The digit test passes cpu0 but not neighbours such as cpufreq and cpuidle.
    if (name.size() < 4 || !name.starts_with("cpu") || name[3] < '0' || name[3] > '9') continue;
    for (const char* file : {"/topology/core_cpus_list", "/topology/thread_siblings_list"}) {
      Result<std::string> text = ReadWholeFile(base + "/" + std::string(name) + file);
      if (text.ok()) {
        cores.insert(std::string(Trim(text.value())));
        break;
      }
    }
  }
  ::closedir(dir);
  return static_cast<std::int64_t>(cores.size());
}

std::int64_t logicalCoresFromStat(const SystemPaths& paths) {
  Result<std::string> text = ReadWholeFile(paths.proc + "/stat");
  if (!text.ok()) return 0;
  std::int64_t n = 0;
  for (std::string_view line : SplitLines(text.value())) {
    // The digit after "cpu" leaves out the "cpu " line, which sums up all processors.
    if (line.size() > 3 && line.starts_with("cpu") && line[3] >= '0' && line[3] <= '9') ++n;
  }
  return n;
}

Result<std::vector<CPUUsageSampler::Ticks>> readCPUTicks(const std::string& procDir) {
  Result<std::string> text = ReadWholeFile(procDir + "/stat");
  if (!text.ok()) return text.error();
  std::vector<CPUUsageSampler::Ticks> out;
  for (std::string_view line : SplitLines(text.value())) {
    if (line.size() <= 3 || !line.starts_with("cpu") || line[3] < '0' || line[3] > '9') continue;
    // user nice system idle iowait irq softirq steal guest guest_nice
    double v[10] = {};
    std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' '));
    for (double& field : v) {
      rest = Trim(rest);
      if (rest.empty()) break;
      std::size_t sp = rest.find(' ');
      unsigned long long n = 0;
      ParseUint(rest.substr(0, sp), n);
      field = static_cast<double>(n);
      rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp);
    }
    CPUUsageSampler::Ticks t;
    // guest and guest_nice are left out because the kernel already counts them in user and nice.
    t.total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
    // Idle and iowait are the time not busy. The counts 100 0 50 800 50 0 0 0 give a total of 1000
    // and busy 1000 - 800 - 50 = 150.
    t.busy = t.total - v[3] - v[4];
    out.push_back(t);
  }
  if (out.empty()) return Error("no processor lines in " + procDir + "/stat");
  return out;
}

double busyPercent(const CPUUsageSampler::Ticks& before, const CPUUsageSampler::Ticks& now) {
  // This test comes first so that two equal readings give 0 and not 100. The next one keeps the
  // divisor above zero. From busy 150 of 1000 to busy 200 of 1200 the result is 50 / 200, or 25
  // percent.
  if (now.busy <= before.busy) return 0;
  if (now.total <= before.total) return 100;
  return std::min(100.0, std::max(0.0, (now.busy - before.busy) / (now.total - before.total) * 100));
}

}  // namespace

// ---- the usage sampler ----

CPUUsageSampler::CPUUsageSampler(std::string procDir) : procDir(std::move(procDir)) {
  // The first reading is the baseline for Sample. If it fails, last stays empty, and the first
  // Sample that can read the file returns nullopt but sets the baseline.
  Result<std::vector<Ticks>> first = readCPUTicks(this->procDir);
  if (first.ok()) last = std::move(first.value());
}

// Gives each processor's busy share since the previous reading, whoever took it, so callers
// sharing a sampler shorten each other's interval. nullopt means there is nothing to compare with.
std::optional<std::vector<double>> CPUUsageSampler::Sample() {
  Result<std::vector<Ticks>> now = readCPUTicks(procDir);
  if (!now.ok()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu);
  // The new reading becomes the baseline even when the next test fails. After a change in the
  // number of processors one call returns nullopt, and the following one compares equal lists
  // again.
  std::optional<std::vector<Ticks>> before = std::exchange(last, now.value());
  if (!before || before->size() != now->size()) return std::nullopt;
  std::vector<double> out;
  out.reserve(now->size());
  for (std::size_t i = 0; i < now->size(); ++i) out.push_back(busyPercent((*before)[i], (*now)[i]));
  return out;
}

// ---- readings ----

std::string BuildArchitecture() {
#if defined(__x86_64__)
  // The answer is fixed when the program is built: a 32-bit x86 build says "386" on a 64-bit
  // kernel too.
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // __powerpc64__ is defined for both byte orders, so the little-endian test must come before the
  // bare one; the same holds for __mips64 below.
  return "ppc64le";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__loongarch64)
  return "loong64";
#elif defined(__mips64) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "mips64le";
#elif defined(__mips64)
  return "mips64";
#else
  return "unknown";
#endif
}

// uname and the boot time are required, and a failure of either fails the whole reading.
// os-release is optional: keys it lacks become empty strings.
Result<OSInfo> getOSInfo(const SystemPaths& paths) {
  struct utsname u {};
  if (::uname(&u) != 0) return Wrap("uname", std::error_code(errno, std::generic_category()));
  Result<std::int64_t> boot = readBootTime(paths);
  if (!boot.ok()) return boot.error();

  auto release = readOSRelease(paths);
  auto get = [&](std::string_view key) {
    auto it = release.find(key);
    return it == release.end() ? std::string() : it->second;
  };
  OSInfo info;
  info.Platform = get("ID");
  info.Version = get("VERSION_ID");
  info.Family = info.Platform.empty() ? std::string() : platformFamily(info.Platform, get("ID_LIKE"));
  info.Name = info.Platform + " " + info.Version;
  info.Architecture = BuildArchitecture();
  info.Hostname = u.nodename;
  info.KernelVersion = u.release;
  info.BootTime = boot.value();
  std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // If the wall clock stands before the boot time, the difference would be negative, so it is held
  // at 0.
  info.Uptime = std::max<std::int64_t>(0, now - info.BootTime);
  return info;
}

// Core counts come from all entries, the descriptive fields from the first one. Only an unreadable
// cpuinfo is an error; other gaps are filled from sysfs or /proc/stat, or left empty.
Result<CPUInfo> getCPUInfo(const SystemPaths& paths, CPUUsageSampler* usage) {
  Result<std::string> text = ReadWholeFile(paths.proc + "/cpuinfo");
  if (!text.ok()) return text.error();
  auto entries = parseCPUInfo(text.value());

  CPUInfo info;
  // Core ids repeat from one package to the next, so a core is the pair of both ids. Two packages
  // with two cores of two threads each give eight entries but four pairs: (0,0), (0,1), (1,0) and
  // (1,1).
  std::set<std::pair<std::string, std::string>> cores;
  for (const auto& e : entries) {
    if (e.contains("processor")) ++info.LogicalCores;
    auto pid = e.find("physical id");
    auto cid = e.find("core id");
    if (pid != e.end() && cid != e.end()) cores.emplace(pid->second, cid->second);
  }
  info.PhysicalCores = cores.empty() ? physicalCoresFromSysfs(paths) : static_cast<std::int64_t>(cores.size());
  if (info.LogicalCores == 0) info.LogicalCores = logicalCoresFromStat(paths);
  if (usage != nullptr) info.UsagePercent = usage->Sample();

  if (!entries.empty()) {
    const auto& first = entries.front();
    info.ModelName = firstOf(first, {"model name", "Processor", "cpu model"});
    info.Vendor = firstOf(first, {"vendor_id", "CPU implementer"});
    if (!ParseDouble(firstOf(first, {"cpu MHz"}), info.Frequency)) {
      // No "cpu MHz" line (as on most ARM machines): the highest frequency cpufreq reports, in kHz.
      unsigned long long khz = 0;
      Result<std::string> max = ReadWholeFile(paths.sys + "/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
      // cpufreq counts in kHz and Frequency in MHz: 3600000 becomes 3600.
      info.Frequency = max.ok() && ParseUint(max.value(), khz) ? static_cast<double>(khz) / 1000.0 : 0;
    }
    unsigned long long cacheKB = 0;  // "1024 KB"
    // ParseUint stops at the blank, and the bound is the largest value a signed 32-bit field can
    // hold, so the cast below cannot overflow.
    if (ParseUint(firstOf(first, {"cache size"}), cacheKB) && cacheKB <= 0x7fffffffULL) {
      info.CacheSize = static_cast<std::int32_t>(cacheKB);
    }
  }
  return info;
}

// Reads the sizes as bytes into one map and derives the answer from it. Only MemTotal must be
// present; a missing swap or cache line is no error.
Result<MemoryInfo> getMemoryInfo(const SystemPaths& paths) {
  std::string path = paths.proc + "/meminfo";
  Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) return text.error();
  std::map<std::string, std::uint64_t, std::less<>> kv;  // bytes
  for (std::string_view line : SplitLines(text.value())) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = Trim(line.substr(colon + 1));
    unsigned long long n = 0;
    if (!ParseUint(value, n)) continue;
    // "16384 kB" becomes 16777216 bytes. Lines without the unit, such as the HugePages counts,
    // stay plain numbers.
    if (value.ends_with("kB")) n *= 1024;
    kv.emplace(std::string(line.substr(0, colon)), n);
  }
  auto get = [&](std::string_view key) -> std::optional<std::uint64_t> {
    auto it = kv.find(key);
    return it == kv.end() ? std::nullopt : std::optional(it->second);
  };
  std::optional<std::uint64_t> total = get("MemTotal");
  if (!total) return Error("MemTotal not found in " + path);

  MemoryInfo m;
  m.Total = *total;
  // Kernels before 3.14 have no MemAvailable; free memory plus reclaimable caches stands in.
  m.Available = get("MemAvailable")
                    .value_or(get("MemFree").value_or(0) + get("Buffers").value_or(0) + get("Cached").value_or(0) +
                              get("SReclaimable").value_or(0));
  // Capping keeps Used from falling below zero, or wrapping, in the subtraction that follows.
  m.Available = std::min(m.Available, m.Total);
  // Used is what is not available, as free(1) counts it: page cache that can be dropped is not
  // "used", so used and available add up to the total.
  m.Used = m.Total - m.Available;
  m.UsedPercent = m.Total == 0 ? 0 : static_cast<double>(m.Used) / static_cast<double>(m.Total) * 100.0;

  std::optional<std::uint64_t> swapTotal = get("SwapTotal");
  std::optional<std::uint64_t> swapFree = get("SwapFree");
  // Both values are needed to work out the used part; with one missing, all three swap fields keep
  // their defaults.
  if (swapTotal && swapFree) {
    m.SwapTotal = *swapTotal;
    m.SwapFree = std::min(*swapFree, *swapTotal);
    m.SwapUsed = m.SwapTotal - m.SwapFree;
  }
  return m;
}

// Takes the four readings one by one. A failed one is logged and leaves its part of the response
// at its default, so the caller still gets the rest.
GetSystemInfoResponse collectSystemInfo(const SystemPaths& paths, CPUUsageSampler* usage, const Logger& logger) {
  GetSystemInfoResponse resp;
  if (Result<OSInfo> os = getOSInfo(paths); os.ok()) {
    resp.OS = std::move(os.value());
  } else {
    logger.Warn("failed to get OS info", {{"error", os.error()}});
  }
  if (Result<CPUInfo> cpu = getCPUInfo(paths, usage); cpu.ok()) {
    resp.CPU = std::move(cpu.value());
  } else {
    logger.Warn("failed to get CPU info", {{"error", cpu.error()}});
  }
  if (Result<MemoryInfo> mem = getMemoryInfo(paths); mem.ok()) {
    resp.Memory = mem.value();
  } else {
    logger.Warn("failed to get memory info", {{"error", mem.error()}});
  }
  resp.GPUs = std::vector<GPUInfo>{};  // no GPU information is gathered
  if (Result<std::vector<NetworkInfo>> nets = getNetworkInfo(paths); nets.ok()) {
    resp.Networks = std::move(nets.value());
  } else {
    logger.Warn("failed to get network info", {{"error", nets.error()}});
  }
  return resp;
}

// ---- the service's side ----

}  // namespace harborvault::sandbox::system

namespace harborvault::sandbox {

using namespace system;

// Holds the sampler for Service. Creating one already takes the baseline, as the CPUUsageSampler
// constructor reads the tick counts.
struct Service::CPUSampler {
  CPUUsageSampler usage;
};

namespace {
// Guards the cpuSampler slot of every service; held only to create or copy the pointer.
std::mutex samplerSlotMu;
}  // namespace

void Service::startSystemSampling() {
  // Built before the lock is taken, so the file read in its constructor does not hold up other
  // services that share samplerSlotMu.
  auto sampler = std::make_shared<CPUSampler>();
  std::lock_guard<std::mutex> lock(samplerSlotMu);
  cpuSampler = std::move(sampler);
}

GetSystemInfoResponse Service::GetSystemInfo(const GetSystemInfoRequest&) {
  std::shared_ptr<CPUSampler> sampler;
  {
    std::lock_guard<std::mutex> lock(samplerSlotMu);
    // Without a start-up baseline the first reading becomes one; its usage is then all zeros.
    if (!cpuSampler) cpuSampler = std::make_shared<CPUSampler>();
    // The copied pointer keeps the sampler alive while collectSystemInfo runs without the lock,
    // even if startSystemSampling replaces the slot meanwhile.
    sampler = cpuSampler;
  }
  return collectSystemInfo(SystemPaths{}, &sampler->usage, logger);
}

}  // namespace harborvault::sandbox
