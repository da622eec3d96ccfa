// What containment adds to one command's start, side by side in one run: the same trivial program
// run uncontained, contained at an ordinary level and at the read-only level. The contained runs
// include everything a command pays for: its temporary directory made and removed, its ruleset
// built, and no_new_privs, Landlock and the seccomp filter applied in the child. The goal is at
// most 1 ms added per command (compare the medians). Figures only.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "sandbox/process/contain.hpp"
#include "sandbox/process/run.hpp"

namespace {

namespace process = harborvault::sandbox::process;

struct Place {
  Place() {
    char pattern[] = "/tmp/hv-contain-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    std::filesystem::create_directories(dir + "/box");
    auto made = process::Containment::Make({}, dir + "/box", dir);
    if (made.ok()) containment = made.value();
  }
  ~Place() {
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::shared_ptr<process::Containment> containment;
};

Place& place() {
  static Place p;
  return p;
}

void run(benchmark::State& state, int mode) {  // 0: uncontained, 1: level 1, 2: level 0
  process::ProcessOptions options;
  options.program = "/bin/true";
  options.workDir = place().dir + "/box";
  if (mode != 0 && !place().containment) {
    state.SkipWithError("containment could not be set up");
    return;
  }
  for (auto _ : state) {
    auto contained = mode == 0 ? harborvault::Result<process::ContainedRun>(process::ContainedRun{})
                               : place().containment->ForRun(mode == 2);
    if (!contained.ok()) {
      state.SkipWithError(contained.error().message().c_str());
      break;
    }
    if (mode != 0) options.contained = &contained.value();
    process::ProcessResult result = process::RunProcess(options);
    if (result.exitCode != 0) {
      state.SkipWithError(("the run failed: " + result.runError.value_or("")).c_str());
      break;
    }
  }
}

void BM_Uncontained(benchmark::State& state) { run(state, 0); }
void BM_Contained(benchmark::State& state) { run(state, 1); }
void BM_ContainedReadOnlyLevel(benchmark::State& state) { run(state, 2); }

// Repeated, so that the medians can be compared; run with --benchmark_enable_random_interleaving
// to spread a busy moment of the machine over all three.
BENCHMARK(BM_Uncontained)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_Contained)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_ContainedReadOnlyLevel)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
