// What one get_system_info costs on this machine (the aim is well under 5 ms, since the call never
// waits for a sampling interval), and how the four readings share it. Figures only, no goals.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "sandbox/service.hpp"
#include "sandbox/system/sysinfo.hpp"

namespace {

using namespace harborvault;
using namespace harborvault::sandbox;

// Times GetSystemInfo on a real service, then the OS, CPU, memory and network readings by direct
// calls that need no service. The service is created on the first call of setup(), in a fresh
// temporary directory, and shared by the repetitions; the directory is removed when the static
// object is destroyed at exit.
struct Setup {
  std::filesystem::path dir;
  std::shared_ptr<Service> service;
  Setup() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hvbench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string, and dir is taken
    // from it afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    LoggerOptions opts;
    opts.sink = [](std::string_view) {};
    auto made = NewService((dir / "box").string(), NewLogger(opts));
    if (!made.ok()) throw std::runtime_error(made.error().message());
    service = made.value();
    // Called once here, outside the timed loops.
    service->startSystemSampling();
  }
  ~Setup() {
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would terminate the program.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_GetSystemInfo(benchmark::State& state) {
  Service& service = *setup().service;
  for (auto _ : state) benchmark::DoNotOptimize(service.GetSystemInfo());
}
// Runs the benchmark 15 times and prints just the aggregates, such as mean and median.
BENCHMARK(BM_GetSystemInfo)->Unit(benchmark::kMicrosecond)->Repetitions(15)->ReportAggregatesOnly(true);

void BM_OSInfo(benchmark::State& state) {
  SystemPaths paths;
  for (auto _ : state) benchmark::DoNotOptimize(getOSInfo(paths));
}
BENCHMARK(BM_OSInfo)->Unit(benchmark::kMicrosecond);

void BM_CPUInfo(benchmark::State& state) {
  SystemPaths paths;
  // One sampler serves the whole loop, so constructing it is not timed.
  CPUUsageSampler sampler;
  for (auto _ : state) benchmark::DoNotOptimize(getCPUInfo(paths, &sampler));
}
BENCHMARK(BM_CPUInfo)->Unit(benchmark::kMicrosecond);

void BM_MemoryInfo(benchmark::State& state) {
  SystemPaths paths;
  for (auto _ : state) benchmark::DoNotOptimize(getMemoryInfo(paths));
}
BENCHMARK(BM_MemoryInfo)->Unit(benchmark::kMicrosecond);

void BM_NetworkInfo(benchmark::State& state) {
  SystemPaths paths;
  for (auto _ : state) benchmark::DoNotOptimize(getNetworkInfo(paths));
}
BENCHMARK(BM_NetworkInfo)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
