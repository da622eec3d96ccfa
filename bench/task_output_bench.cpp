// How soon read_task_output with wait_seconds returns after the task writes: a python3 task prints
// its own CLOCK_MONOTONIC time every 50 ms, and each call's return time is compared with the time
// the line it returned was written. The goal is within 50 ms; the figures are the iteration times
// (manual time: that latency) and the median, 95th percentile and worst case as counters.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sandbox/service.hpp"
#include "util/logger.hpp"

namespace {

using namespace harborvault;
namespace fs = std::filesystem;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void BM_ReadTaskOutputWakeLatency(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("hv-bench-live-" + std::to_string(::getpid()));
  LoggerOptions quiet;
  quiet.sink = [](std::string_view) {};
  Result<std::shared_ptr<sandbox::Service>> made = sandbox::NewService(dir.string(), NewLogger(quiet));
  if (!made.ok()) {
    state.SkipWithError(made.error().message().c_str());
    return;
  }
  std::shared_ptr<sandbox::Service> service = made.value();
  types::ExecuteCommandAsyncRequest req;
  req.Command = "python3";
  req.Args = std::vector<std::string>{
      "-u", "-c", "import time\nwhile True:\n    time.sleep(0.05)\n    print(time.monotonic_ns())\n"};
  Result<types::ExecuteCommandAsyncResponse> task = service->ExecuteCommandAsync(req);
  if (!task.ok()) {
    state.SkipWithError(task.error().message().c_str());
    return;
  }
  std::int64_t offset = 0;
  std::string pending;
  std::vector<double> latencies;
  for (auto _ : state) {
    double latency = -1;
    while (latency < 0) {
      Result<types::ReadTaskOutputResponse> got =
          service->ReadTaskOutput({.TaskID = task->TaskID, .StdoutOffset = offset, .WaitSeconds = 10});
      const std::int64_t returned = nowNs();
      if (!got.ok() || got->ExitCode) {
        state.SkipWithError("the task stopped or the read failed");
        return;
      }
      offset = got->NextStdoutOffset;
      pending += got->Stdout;
      // The newest whole line is the write that woke the call.
      const std::size_t end = pending.rfind('\n');
      if (end == std::string::npos) continue;
      const std::string complete = pending.substr(0, end);
      const std::size_t start = complete.rfind('\n');
      const std::string line = start == std::string::npos ? complete : complete.substr(start + 1);
      pending.erase(0, end + 1);
      latency = static_cast<double>(returned - std::strtoll(line.c_str(), nullptr, 10)) / 1e9;
    }
    state.SetIterationTime(latency);
    latencies.push_back(latency * 1e3);
  }
  (void)service->CancelCommandTask({task->TaskID});
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    state.counters["p50_ms"] = latencies[latencies.size() / 2];
    state.counters["p95_ms"] = latencies[latencies.size() * 95 / 100];
    state.counters["max_ms"] = latencies.back();
  }
  service.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_ReadTaskOutputWakeLatency)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
