// What ExecuteCommand costs over spawning the same trivial program by hand (validation, spawn,
// wait, history), side by side; and how long 50 background tasks of one second take together,
// with the zombies they leave (none expected). Figures only; nothing is asserted.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/process/run.hpp"
#include "sandbox/service.hpp"
#include "util/logger.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace harborvault;
using namespace std::chrono_literals;

// A sandbox in a fresh temporary folder, with a logger that drops its lines: the figures are the
// service's own cost, not the cost of writing to a terminal.
struct BenchSandbox {
  BenchSandbox() {
    std::string tmpl = (fs::temp_directory_path() / "hv-command-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    LoggerOptions opts;
    opts.sink = [](std::string_view) {};
    auto made = sandbox::NewService(dir + "/box", NewLogger(opts));
    if (!made.ok()) std::abort();
    service = std::move(made).value();
  }
  ~BenchSandbox() {
    service.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string dir;
  std::shared_ptr<sandbox::Service> service;
};

void BM_RawSpawnTrue(benchmark::State& state) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_RawSpawnTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RunProcessTrue(benchmark::State& state) {
  sandbox::process::ProcessOptions options;
  options.program = "/bin/true";
  for (auto _ : state) {
    sandbox::process::ProcessResult result = sandbox::process::RunProcess(options);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_RunProcessTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ExecuteCommandTrue(benchmark::State& state) {
  BenchSandbox box;
  types::ExecuteCommandRequest req;
  req.Command = "/bin/true";
  for (auto _ : state) {
    types::ExecuteCommandResponse resp = box.service->ExecuteCommand(req);
    if (!resp.Success) {
      state.SkipWithError("ExecuteCommand of /bin/true failed");
      break;
    }
    benchmark::DoNotOptimize(resp);
  }
}
BENCHMARK(BM_ExecuteCommandTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Our own children that have ended but were not reaped.
int countZombieChildren() {
  int zombies = 0;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) continue;
    std::size_t paren = line.rfind(')');
    if (paren == std::string::npos || line.size() < paren + 4) continue;
    char st = line[paren + 2];
    std::size_t ppidAt = paren + 4;
    std::size_t ppidEnd = line.find(' ', ppidAt);
    if (st == 'Z' && line.compare(ppidAt, ppidEnd - ppidAt, self) == 0) ++zombies;
  }
  return zombies;
}

void BM_FiftyBackgroundSleeps(benchmark::State& state) {
  BenchSandbox box;
  types::ExecuteCommandAsyncRequest req;
  req.Command = "sleep";
  req.Args = std::vector<std::string>{"1"};
  int zombies = 0;
  for (auto _ : state) {
    std::vector<std::string> ids;
    for (int i = 0; i < 50; ++i) ids.push_back(box.service->ExecuteCommandAsync(req).value().TaskID);
    for (const std::string& id : ids) {
      for (;;) {
        auto got = box.service->GetCommandTask({id});
        const std::string& status = got.value().Task->Status;
        if (status == types::kTaskCompleted || status == types::kTaskFailed) break;
        std::this_thread::sleep_for(1ms);
      }
    }
    state.PauseTiming();
    zombies += countZombieChildren();
    state.ResumeTiming();
  }
  state.counters["zombies"] = zombies;
}
BENCHMARK(BM_FiftyBackgroundSleeps)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
