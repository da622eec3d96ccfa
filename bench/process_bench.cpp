// What RunProcess costs over a bare posix_spawn + waitpid of the same trivial program: pipes,
// process group, pidfd, polling and reaping, side by side. Figures only, no goals.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include "sandbox/process/run.hpp"

extern char** environ;

namespace {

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
BENCHMARK(BM_RawSpawnTrue)->UseRealTime();

void BM_RunProcessTrue(benchmark::State& state) {
  harborvault::sandbox::process::ProcessOptions options;
  options.program = "/bin/true";
  for (auto _ : state) {
    harborvault::sandbox::process::ProcessResult result = harborvault::sandbox::process::RunProcess(options);
    if (result.exitCode != 0) {
      state.SkipWithError("RunProcess of /bin/true did not exit 0");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_RunProcessTrue)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
