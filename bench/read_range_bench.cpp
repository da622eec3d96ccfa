// read_file with offset -20 on a 1 GiB file of text lines, through the built server over standard
// input and output, against `wc -l` of the same file (both with the file in the page cache). The
// server's resident size is read when idle, its peak (VmHWM, reset just before the call through
// /proc/PID/clear_refs) over the call, and its resident size after it.
//
//   build-bench/bench/read_range_bench --benchmark_counters_tabular=true
// HV_BENCH_DIR names where the file is made (default: the system temporary directory).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using harborvault::bench::StdioServer;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFileBytes = std::uint64_t{1} << 30;

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM").
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Log-like lines of varying length, exactly kFileBytes in all, made once per run.
fs::path makeFile(const fs::path& dir) {
  fs::path file = dir / "big.log";
  std::ofstream out(file, std::ios::binary);
  std::string chunk;
  std::uint64_t written = 0;
  std::uint64_t n = 0;
  while (written < kFileBytes) {
    chunk.clear();
    while (chunk.size() < (1u << 20)) {
      chunk += "2026-12-16T10:00:00Z INFO request " + std::to_string(n) + " served in " +
               std::to_string(n * 7919 % 1000) + " ms" + std::string(n % 40, '.') + "\n";
      ++n;
    }
    std::uint64_t take = std::min<std::uint64_t>(chunk.size(), kFileBytes - written);
    out.write(chunk.data(), static_cast<std::streamsize>(take));
    written += take;
  }
  return file;
}

double secondsOfWcL(const fs::path& file) {
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    std::string f = file.string();
    ::execlp("wc", "wc", "-l", f.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::waitpid(pid, nullptr, 0);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ReadLast20LinesOf1GiB(benchmark::State& state) {
  const char* where = std::getenv("HV_BENCH_DIR");
  fs::path dir = fs::path(where != nullptr ? where : fs::temp_directory_path().string()) /
                 ("hv_read_range_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = makeFile(dir);
  secondsOfWcL(file);  // the file in the page cache for both sides
  double wc = 1e9;
  for (int i = 0; i < 3; ++i) wc = std::min(wc, secondsOfWcL(file));

  std::ofstream(dir / "small.txt") << "one\ntwo\n";
  StdioServer server(dir.string());
  // Idle after a first call, so that what any first call sets up counts as idle.
  server.Send(R"({"jsonrpc":"2.0","id":0,"method":"tools/call","params":{"name":"read_file","arguments":)"
              R"({"path":"small.txt","offset":-1}}})");
  server.Line();
  const long idleRSS = statusKiB(server.Pid(), "VmRSS");
  double best = 1e9;
  long peak = 0, afterRSS = 0;
  bool ok = true;
  int id = 1;
  for (auto _ : state) {
    std::ofstream(("/proc/" + std::to_string(server.Pid()) + "/clear_refs").c_str()) << "5";  // VmHWM := VmRSS
    auto start = Clock::now();
    server.Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) +
                R"(,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"big.log","offset":-20}}})");
    std::string reply = server.Line();
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(took);
    best = std::min(best, took);
    peak = std::max(peak, statusKiB(server.Pid(), "VmHWM"));
    afterRSS = statusKiB(server.Pid(), "VmRSS");
    ok = ok && reply.find(R"(\"end_line\":)") != std::string::npos && reply.find("isError") == std::string::npos;
  }
  state.counters["server_ms"] = best * 1000;
  state.counters["wc_l_ms"] = wc * 1000;
  state.counters["ratio"] = best / wc;
  state.counters["idle_RSS_MiB"] = static_cast<double>(idleRSS) / 1024;
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024;
  state.counters["peak_over_idle_MiB"] = static_cast<double>(peak - idleRSS) / 1024;
  state.counters["after_RSS_MiB"] = static_cast<double>(afterRSS) / 1024;
  state.counters["answered"] = ok ? 1 : 0;
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_ReadLast20LinesOf1GiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
