// edit_file of one replacement in a 10 MiB text file against what a client without it does: read
// the whole file with read_file and send it back with write_file. The goal is at most three times
// the read plus write; the edit also finds its text, writes a new file beside the old one, syncs it
// to disk and renames it into place, and builds the diff. Figures only, no goals asserted: compare
// BM_EditFile10MiB/0 with BM_ReadWrite10MiB (and BM_EditFile10MiB/1, a dry run, for the part before writing).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "sandbox/service.hpp"
#include "util/logger.hpp"

namespace {

namespace fs = std::filesystem;
using harborvault::sandbox::Service;
using harborvault::types::EditFileRequest;

constexpr std::size_t kFileSize = std::size_t(10) << 20;

class Fixture {
 public:
  static Fixture& Get() {
    static Fixture f;
    return f;
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Service& Svc() { return *service; }
  // Which of the two values the marker holds now; the benchmark runs its loop more than once.
  bool flipped = false;

 private:
  Fixture() {
    char tmpl[] = "/tmp/hv-edit-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::perror("mkdtemp");
    dir = tmpl;
    harborvault::LoggerOptions opts;
    opts.sink = [](std::string_view) {};
    auto made = harborvault::sandbox::NewService(dir, harborvault::NewLogger(opts));
    if (!made.ok()) std::fprintf(stderr, "%s\n", made.error().message().c_str());
    service = made.value();
    service->SetLimits({.MaxReadBytes = static_cast<std::int64_t>(2 * kFileSize)});
    // Source-like lines, numbered so that every line is unique; the marker sits in the middle.
    std::string text;
    text.reserve(kFileSize + 100);
    for (std::size_t i = 0; text.size() < kFileSize; ++i) {
      text += "    value_" + std::to_string(i) + " = compute(value_" + std::to_string(i) + ", 42);  // step\n";
      if (i == 80000) text += "    marker = \"AAAA\";\n";
    }
    auto created = service->CreateFile({"big.txt", text});
    if (!created.ok()) std::fprintf(stderr, "%s\n", created.error().message().c_str());
  }

  std::string dir;
  std::shared_ptr<Service> service;
};

// Alternates the marker between two values, so every call finds exactly one occurrence.
void BM_EditFile10MiB(benchmark::State& state) {
  Fixture& fx = Fixture::Get();
  const bool dryRun = state.range(0) != 0;
  bool& flip = fx.flipped;
  for (auto _ : state) {
    const char* from = flip ? "marker = \"BBBB\";" : "marker = \"AAAA\";";
    const char* to = flip ? "marker = \"AAAA\";" : "marker = \"BBBB\";";
    auto done = fx.Svc().EditFile(EditFileRequest{"big.txt", {{from, to, false}}, dryRun});
    if (!done.ok()) {
      state.SkipWithError(done.error().message().c_str());
      break;
    }
    if (!dryRun) flip = !flip;
    benchmark::DoNotOptimize(done);
  }
  state.SetLabel(dryRun ? "dry_run" : "written");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_EditFile10MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadWrite10MiB(benchmark::State& state) {
  Fixture& fx = Fixture::Get();
  for (auto _ : state) {
    auto read = fx.Svc().ReadFile({"big.txt"});
    if (!read.ok()) {
      state.SkipWithError(read.error().message().c_str());
      break;
    }
    auto written = fx.Svc().WriteFile({"big.txt", std::move(read->Content)});
    if (!written.ok()) {
      state.SkipWithError(written.error().message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_ReadWrite10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
