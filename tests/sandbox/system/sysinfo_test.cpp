// get_system_info on this machine, and on prepared /proc-style folders for the readings whose
// shape varies between machines (two sockets, old kernels, missing files).
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "sandbox/system/sysinfo.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::sandbox::system {
namespace {

namespace fs = std::filesystem;

// Checks the system report against readings the tests take themselves and against figures worked
// out from prepared files. On the real machine GetSystemInfo runs between two readings of the
// clock and of the network counters, so moving values are held between bounds. For prepared
// folders, SystemPaths or a folder name points the readers at files written by writeFile.
// Processor usage is a difference between two readings, so an earlier one has to exist before
// usage can be reported.
class SysInfoTest : public testutil::SandboxTest {};

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct DevCounters {
  std::uint64_t bytesRecv = 0, packetsRecv = 0, bytesSent = 0, packetsSent = 0;
};

std::map<std::string, DevCounters> readNetDev() {
  std::map<std::string, DevCounters> out;
  std::ifstream in("/proc/net/dev");
  std::string line;
  while (std::getline(in, line)) {
    std::size_t colon = line.find(':');
    // The two heading lines of the file contain no colon, so this skips them.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Interface names are padded with blanks on the left, which would spoil them as map keys.
    name.erase(0, name.find_first_not_of(' '));
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t v[16] = {};
    for (auto& x : v) fields >> x;
    // Once one extraction fails the later ones fail too, so a single check after the loop rejects
    // a line with fewer than 16 numbers.
    if (!fields) continue;
    // The first eight columns are for receiving and the next eight for sending, each group
    // starting with bytes and packets. Hence indexes 0 and 1, then 8 and 9.
    out[name] = DevCounters{v[0], v[1], v[8], v[9]};
  }
  return out;
}

// Replaces any earlier content. The stream is a temporary that closes at the end of the statement,
// so the file is complete before a reader opens it.
void writeFile(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Spins on this thread until the kernel has charged it some processor time.
void burnProcessorTime(std::chrono::milliseconds amount) {
  auto used = [] {
    rusage ru{};
    ::getrusage(RUSAGE_THREAD, &ru);
    // Counts user time only, so time spent waiting or inside the kernel does not bring the loop
    // below closer to its end.
    return std::chrono::seconds(ru.ru_utime.tv_sec) + std::chrono::microseconds(ru.ru_utime.tv_usec);
  };
  auto start = used();
  // Volatile keeps the compiler from removing a loop whose result is not used.
  volatile std::uint64_t sink = 0;
  while (used() - start < amount) {
    for (int i = 0; i < 100000; ++i) sink = sink + static_cast<std::uint64_t>(i);
  }
}

TEST_F(SysInfoTest, DescribesThisMachine) {
  service->startSystemSampling();
  // The order of the next five statements matters: the counters and the clock are read before and
  // after the call, so the reported values must lie in between.
  std::map<std::string, DevCounters> before = readNetDev();
  std::int64_t t0 = nowSeconds();
  GetSystemInfoResponse info = service->GetSystemInfo();
  std::int64_t t1 = nowSeconds();
  std::map<std::string, DevCounters> after = readNetDev();
  EXPECT_EQ(log.Lines().size(), 0u) << "no reading should have failed here";

  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  const OSInfo& os = info.OS;
  EXPECT_FALSE(os.Platform.empty());
  EXPECT_EQ(os.Name, os.Platform + " " + os.Version);
  EXPECT_FALSE(os.Family.empty());
  EXPECT_EQ(os.Architecture, BuildArchitecture());
#if defined(__x86_64__)
  EXPECT_EQ(os.Architecture, "amd64");
#endif
  EXPECT_EQ(os.Hostname, u.nodename);
  EXPECT_EQ(os.KernelVersion, u.release);
  EXPECT_GT(os.BootTime, 0);
  // Boot time and uptime are whole seconds, so their sum can be off from the current time by
  // rounding; one second is allowed on each side.
  EXPECT_GE(os.BootTime + os.Uptime, t0 - 1);
  EXPECT_LE(os.BootTime + os.Uptime, t1 + 1);

  const CPUInfo& cpu = info.CPU;
  EXPECT_EQ(cpu.LogicalCores, ::sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_GE(cpu.PhysicalCores, 1);
  EXPECT_LE(cpu.PhysicalCores, cpu.LogicalCores);
  ASSERT_TRUE(cpu.UsagePercent.has_value());
  EXPECT_EQ(static_cast<std::int64_t>(cpu.UsagePercent->size()), cpu.LogicalCores);
  for (double p : *cpu.UsagePercent) {
    EXPECT_GE(p, 0.0);
    EXPECT_LE(p, 100.0);
  }

  const MemoryInfo& mem = info.Memory;
  EXPECT_GT(mem.Total, 0u);
  EXPECT_LE(mem.Available, mem.Total);
  // Used memory is what is not available, not what is not free, so reclaimable caches do not count
  // as used.
  EXPECT_EQ(mem.Used, mem.Total - mem.Available);
  EXPECT_GE(mem.UsedPercent, 0.0);
  EXPECT_LE(mem.UsedPercent, 100.0);
  EXPECT_EQ(mem.SwapUsed, mem.SwapTotal - mem.SwapFree);

  ASSERT_TRUE(info.Networks.has_value());
  for (const NetworkInfo& n : *info.Networks) {
    SCOPED_TRACE(n.Name);
    ASSERT_TRUE(n.Flags.has_value());
    EXPECT_EQ(std::count(n.Flags->begin(), n.Flags->end(), "loopback"), 0);
    EXPECT_NE(n.Name, "lo");
    EXPECT_GT(n.MTU, 0);
    // The counters belong to this interface: between a reading just before and one just after.
    ASSERT_TRUE(before.contains(n.Name) && after.contains(n.Name));
    // These counters grow while the interface is up, so the reported figure cannot be below the
    // first reading or above the second. A value from another interface would usually fall
    // outside.
    EXPECT_GE(n.BytesRecv, before[n.Name].bytesRecv);
    EXPECT_LE(n.BytesRecv, after[n.Name].bytesRecv);
    EXPECT_GE(n.BytesSent, before[n.Name].bytesSent);
    EXPECT_LE(n.BytesSent, after[n.Name].bytesSent);
    EXPECT_GE(n.PacketsRecv, before[n.Name].packetsRecv);
    EXPECT_LE(n.PacketsRecv, after[n.Name].packetsRecv);
    EXPECT_GE(n.PacketsSent, before[n.Name].packetsSent);
    EXPECT_LE(n.PacketsSent, after[n.Name].packetsSent);
    for (const IPAddress& a : n.Addresses.value_or(std::vector<IPAddress>{})) {
      SCOPED_TRACE(a.Address);
      unsigned char buf[16];
      // Any text other than IPv4 selects AF_INET6 here, so the next line stops the test before an
      // unknown family is used.
      int family = a.Family == "IPv4" ? AF_INET : AF_INET6;
      ASSERT_TRUE(a.Family == "IPv4" || a.Family == "IPv6");
      EXPECT_EQ(::inet_pton(family, a.Address.c_str(), buf), 1);
      // The mask must be written as an address of the same family, for IPv6 too, and not as a
      // prefix length.
      EXPECT_EQ(::inet_pton(family, a.Netmask.c_str(), buf), 1);
    }
  }

  Result<std::string> text = json::Marshal(info);
  ASSERT_TRUE(text.ok());
  boost::json::object obj = boost::json::parse(text.value()).as_object();
  EXPECT_FALSE(obj.contains("gpus"));
  EXPECT_TRUE(obj.contains("os") && obj.contains("cpu") && obj.contains("memory"));
}

TEST_F(SysInfoTest, FirstCallAfterStartUpAlreadyMeasuresUsage) {
  service->startSystemSampling();
  // The kernel counts processor time in ticks of 10 ms, so 50 ms of work is enough to move the
  // counters between the two readings.
  burnProcessorTime(std::chrono::milliseconds(50));
  GetSystemInfoResponse info = service->GetSystemInfo();
  ASSERT_TRUE(info.CPU.UsagePercent.has_value());
  double highest = 0;
  // The thread may have run on any processor, so only the highest figure is certain to show its
  // work.
  for (double p : *info.CPU.UsagePercent) highest = std::max(highest, p);
  EXPECT_GT(highest, 0.0);
}

TEST(CPUUsageSamplerTest, MeasuresEachProcessorAgainstThePreviousReading) {
  testutil::TempDir dir;
  fs::path stat = dir.path() / "stat";
  // user nice system idle iowait irq softirq steal guest guest_nice
  writeFile(stat,
            "cpu  100 0 100 1800 0 0 0 0 0 0\n"
            "cpu0 100 0 100 800 0 0 0 0 0 0\n"
            "cpu1 0 0 0 1000 0 0 0 0 0 0\n"
            "cpu2 10 0 0 90 0 0 0 0 10 0\n");
  // The constructor takes the first reading, so the first call of Sample already has something to
  // compare with. The file must therefore exist before this line.
  CPUUsageSampler sampler(dir.path().string());
  writeFile(stat,
            "cpu  100 0 100 1800 0 0 0 0 0 0\n"
            "cpu0 150 0 100 850 0 0 0 0 0 0\n"  // 50 busy of 100
            "cpu1 0 0 0 1050 50 0 0 0 0 0\n"    // waiting for I/O is not busy
            "cpu2 40 0 0 90 0 0 0 0 40 0\n");   // guest time is inside user time: 30 of 30
  std::optional<std::vector<double>> usage = sampler.Sample();
  ASSERT_TRUE(usage.has_value());
  // Three figures for four lines: the summary line without a number is not a processor.
  ASSERT_EQ(usage->size(), 3u);
  EXPECT_DOUBLE_EQ((*usage)[0], 50.0);
  EXPECT_DOUBLE_EQ((*usage)[1], 0.0);
  EXPECT_DOUBLE_EQ((*usage)[2], 100.0);

  // A processor went offline: no figures this time, but the new reading is the next baseline.
  writeFile(stat, "cpu  0 0 0 0 0 0 0 0 0 0\ncpu0 250 0 100 850 0 0 0 0 0 0\n");
  EXPECT_FALSE(sampler.Sample().has_value());
  writeFile(stat, "cpu  0 0 0 0 0 0 0 0 0 0\ncpu0 250 0 100 950 0 0 0 0 0 0\n");
  usage = sampler.Sample();
  ASSERT_TRUE(usage.has_value());
  // Since the last reading cpu0 gained 100 idle and nothing busy, which gives 0. Measured from the
  // earlier reading with 150 user and 850 idle, it would have been 100 busy of 200, or 50, so the
  // baseline did move.
  EXPECT_EQ(*usage, std::vector<double>{0.0});
}

TEST(SystemReadingsTest, ReadsPreparedFiles) {
  testutil::TempDir dir;
  SystemPaths paths{
      (dir.path() / "proc").string(), (dir.path() / "sys").string(), {(dir.path() / "etc/os-release").string()}};
  // ID_LIKE names two systems and the expected family is debian, not ubuntu. The quotes around
  // values must be removed and the comment line skipped.
  writeFile(dir.path() / "etc/os-release",
            "# a comment\nNAME=\"Linux Mint\"\nID=linuxmint\nID_LIKE=\"ubuntu debian\"\nVERSION_ID=\"21.3\"\n");
  writeFile(dir.path() / "proc/stat", "cpu  1 2 3 4\ncpu0 1 2 3 4\nintr 5\nbtime 1700000000\n");
  // Two sockets, two cores each, two threads per core; a machine-wide line after the last entry.
  std::string cpuinfo;
  for (int p = 0; p < 8; ++p) {
    cpuinfo += "processor\t: " + std::to_string(p) + "\n";
    cpuinfo += "vendor_id\t: GenuineIntel\n";
    cpuinfo += "model name\t: Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz\n";
    // Only the first entry has 2400.125, so the frequency check below shows that the first entry
    // is used and not the last or an average.
    cpuinfo += "cpu MHz\t\t: " + std::string(p == 0 ? "2400.125" : "1200.000") + "\n";
    cpuinfo += "cache size\t: 35840 KB\n";
    // Processors 0 to 3 get socket 0 and 4 to 7 get socket 1, while core ids alternate between 0
    // and 1. That makes four distinct pairs of socket and core, each seen twice. Core ids repeat
    // between sockets, so counting them alone would give 2.
    cpuinfo += "physical id\t: " + std::to_string(p / 4) + "\n";
    cpuinfo += "core id\t\t: " + std::to_string(p % 2) + "\n\n";
  }
  writeFile(dir.path() / "proc/cpuinfo", cpuinfo + "power management:\n");
  // A kernel without MemAvailable: free memory and reclaimable caches stand in.
  writeFile(dir.path() / "proc/meminfo",
            "MemTotal:        1000 kB\nMemFree:          100 kB\nBuffers:           50 kB\n"
            "Cached:           200 kB\nSReclaimable:      50 kB\nSwapTotal:        400 kB\nSwapFree:         100 kB\n");

  Result<OSInfo> os = getOSInfo(paths);
  ASSERT_TRUE(os.ok()) << os.error().message();
  EXPECT_EQ(os->Platform, "linuxmint");
  EXPECT_EQ(os->Family, "debian");
  EXPECT_EQ(os->Version, "21.3");
  EXPECT_EQ(os->Name, "linuxmint 21.3");
  EXPECT_EQ(os->BootTime, 1700000000);

  // With no sampler there is nothing to measure usage with, so the field stays unset while the
  // other readings still succeed.
  Result<CPUInfo> cpu = getCPUInfo(paths, nullptr);
  ASSERT_TRUE(cpu.ok()) << cpu.error().message();
  EXPECT_EQ(cpu->LogicalCores, 8);
  EXPECT_EQ(cpu->PhysicalCores, 4);
  EXPECT_EQ(cpu->ModelName, "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz");
  EXPECT_EQ(cpu->Vendor, "GenuineIntel");
  EXPECT_DOUBLE_EQ(cpu->Frequency, 2400.125);
  EXPECT_EQ(cpu->CacheSize, 35840);
  EXPECT_FALSE(cpu->UsagePercent.has_value());

  Result<MemoryInfo> mem = getMemoryInfo(paths);
  ASSERT_TRUE(mem.ok()) << mem.error().message();
  EXPECT_EQ(mem->Total, 1000u * 1024);
  // The sum of free, buffers, cached and reclaimable: 100 + 50 + 200 + 50 = 400 kB. Used is then
  // 1000 - 400 = 600 kB, or 60 percent.
  EXPECT_EQ(mem->Available, 400u * 1024);
  EXPECT_EQ(mem->Used, 600u * 1024);
  EXPECT_DOUBLE_EQ(mem->UsedPercent, 60.0);
  EXPECT_EQ(mem->SwapTotal, 400u * 1024);
  // Derived as total minus free: 400 - 100 = 300 kB.
  EXPECT_EQ(mem->SwapUsed, 300u * 1024);
  EXPECT_EQ(mem->SwapFree, 100u * 1024);
}

TEST_F(SysInfoTest, UnreadablePartsAreLoggedAndLeftEmpty) {
  // Empty folders in place of /proc and /sys: everything but the interface list is missing, and the
  // interfaces have no traffic counters.
  fs::create_directories(tmp.path() / "proc");
  SystemPaths paths{
      (tmp.path() / "proc").string(), (tmp.path() / "sys").string(), {(tmp.path() / "no-os-release").string()}};
  GetSystemInfoResponse info = collectSystemInfo(paths, nullptr, log.logger);

  // The os-release file is missing too, yet the OS warning must name stat, so that is the failure
  // which ends the OS reading.
  std::string stat = (tmp.path() / "proc/stat").string();
  struct Expect {
    const char* msg;
    std::string error;
  };
  const Expect expected[] = {
      {"failed to get OS info", "open " + stat + ": no such file or directory"},
      {"failed to get CPU info", "open " + (tmp.path() / "proc/cpuinfo").string() + ": no such file or directory"},
      {"failed to get memory info", "open " + (tmp.path() / "proc/meminfo").string() + ": no such file or directory"},
  };
  for (const Expect& e : expected) {
    auto events = log.Events(e.msg);
    // One failed part must not stop the others, and each is logged once.
    ASSERT_EQ(events.size(), 1u) << e.msg;
    EXPECT_EQ(events[0].at("level").as_string(), "WARN");
    EXPECT_EQ(events[0].at("error").as_string(), e.error);
  }
  EXPECT_EQ(log.Count("failed to get network info"), 0u);

  Result<std::string> text = json::Marshal(info.OS);
  ASSERT_TRUE(text.ok());
  // A failed part is left empty as a whole, even the architecture and host name, which do not come
  // from the missing files. The empty kernel version is not written at all.
  EXPECT_EQ(
      text.value(),
      R"({"name":"","platform":"","family":"","version":"","architecture":"","hostname":"","boot_time":0,"uptime":0})");
  EXPECT_EQ(info.CPU.LogicalCores, 0);
  EXPECT_EQ(info.Memory.Total, 0u);
  for (const NetworkInfo& n : info.Networks.value_or(std::vector<NetworkInfo>{})) {
    // The counters are unsigned, so a sum of zero means that none of the four was filled. The
    // interfaces themselves may still be listed, because that list does not depend on the given
    // folders.
    EXPECT_EQ(n.BytesRecv + n.BytesSent + n.PacketsRecv + n.PacketsSent, 0u) << n.Name;
  }
}

}  // namespace
}  // namespace harborvault::sandbox::system
