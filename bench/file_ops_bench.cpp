// The file tools against the system programs doing the same work, side by side in one run:
// search_files over 100,000 files in 10,000 directories vs `find DIR -name PATTERN`, read_file of
// 100 MiB vs `cat FILE > /dev/null`, create_file of 100 MiB vs `dd`, list_directory of 10,000
// entries vs `ls -la`. The data lives in one temporary directory under /tmp, made once per run
// and removed at exit. Figures only, no goals asserted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "sandbox/service.hpp"
#include "util/logger.hpp"

namespace {

namespace fs = std::filesystem;
using harborvault::Logger;
using harborvault::LoggerOptions;
using harborvault::NewLogger;
using harborvault::bench::RunQuiet;
using harborvault::sandbox::Service;

constexpr int kTopDirs = 100;
constexpr int kLeafDirs = 100;       // per top directory: 10,000 leaves
constexpr int kFilesPerLeaf = 10;    // 100,000 files
constexpr int kWideEntries = 10000;  // one directory for list_directory
constexpr std::size_t kBigSize = std::size_t(100) << 20;

// Creates or empties a file and writes the content, if there is any. Failures are printed and the
// run goes on, so a broken fixture shows up as messages on standard error.
void touch(const std::string& path, std::string_view content = {}) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::perror(path.c_str());
  if (fd >= 0 && !content.empty() && ::write(fd, content.data(), content.size()) < 0) std::perror(path.c_str());
  if (fd >= 0) ::close(fd);
}

// One sandbox per run: the tree, the wide directory and the big file are made on first use.
class Fixture {
 public:
  // The static local is built on the first call and destroyed at normal exit, when its destructor
  // deletes the data. Benchmarks that a filter leaves out cost nothing, because each one asks for
  // just the data it needs.
  static Fixture& Get() {
    static Fixture f;
    return f;
  }

  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  const std::string& Dir() const { return dir; }
  Service& Svc() { return *service; }

  // Builds the tree once per process; the flag makes later calls return at once. Each leaf gets
  // nine .txt files with the same names everywhere and one .dat file whose name is unique in the
  // tree.
  void EnsureTree() {
    if (treeMade) return;
    treeMade = true;
    for (int t = 0; t < kTopDirs; ++t) {
      std::string top = dir + "/tree/t" + std::to_string(t);
      fs::create_directories(top);
      for (int l = 0; l < kLeafDirs; ++l) {
        std::string leaf = top + "/leaf" + std::to_string(l);
        ::mkdir(leaf.c_str(), 0755);
        // Numbers the leaves from 0 to 9999 without repeats, as l stays below kLeafDirs. For t =
        // 42 and l = 42 the id is 4242, so r4242.dat exists once, in t42/leaf42.
        int id = t * kLeafDirs + l;
        for (int f = 0; f + 1 < kFilesPerLeaf; ++f) touch(leaf + "/f" + std::to_string(f) + ".txt", "x");
        touch(leaf + "/r" + std::to_string(id) + ".dat", "data");
      }
    }
  }

  void EnsureWide() {
    if (wideMade) return;
    wideMade = true;
    fs::create_directories(dir + "/wide");
    // Multiplying modulo the prime 100003 scatters the names, so entries are not created in sorted
    // order: 12 gives 95028 and 13 gives 2944. No two values of i below the prime collide, which
    // the check for exactly kWideEntries entries relies on. The largest product, about 79 million,
    // fits an int.
    for (int i = 0; i < kWideEntries; ++i) touch(dir + "/wide/entry" + std::to_string(i * 7919 % 100003));
  }

  void EnsureBig() {
    if (bigMade) return;
    bigMade = true;
    std::string content(kBigSize, '\0');
    // Puts the low byte of the block number at the start of each 64-byte block and leaves the rest
    // zero. Block 300, at offset 19200, gets 300 - 256 = 44; the pattern repeats every 16 KiB.
    for (std::size_t i = 0; i < content.size(); i += 64) content[i] = static_cast<char>(i >> 6);
    touch(dir + "/big.bin", content);
  }

 private:
  // The temporary folder itself is the sandbox, so "tree" given to the service and Dir() + "/tree"
  // given to a system program name the same data.
  Fixture() {
    char tmpl[] = "/tmp/hv-files-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::perror("mkdtemp");
    dir = tmpl;
    LoggerOptions opts;
    opts.sink = [](std::string_view) {};
    auto made = harborvault::sandbox::NewService(dir, NewLogger(opts));
    if (!made.ok()) std::fprintf(stderr, "%s\n", made.error().message().c_str());
    service = made.value();
  }

  std::string dir;
  std::shared_ptr<Service> service;
  bool treeMade = false, wideMade = false, bigMade = false;
};

// From one match, through the 10,000 .dat files, to everything. With find, "*" also matches
// directories, the starting one included: 100,000 files, 10,000 leaves, 100 tops and the root make
// 110,101 lines.
const char* const kPatterns[] = {"r4242.dat", "*.dat", "*"};

void BM_SearchFiles(benchmark::State& state) {
  Fixture& fx = Fixture::Get();
  fx.EnsureTree();
  // The argument is an index into kPatterns. Both DenseRange(0, 2) registrations must follow when
  // a pattern is added or removed, or the two sides stop matching.
  const std::string pattern = kPatterns[state.range(0)];
  std::size_t matches = 0;
  for (auto _ : state) {
    auto found = fx.Svc().Search({"tree", pattern});
    if (!found.ok()) {
      state.SkipWithError(found.error().message().c_str());
      break;
    }
    // Files can be unset, which counts as no matches. The counter shows the last iteration's
    // number, not a sum.
    matches = found->Files ? found->Files->size() : 0;
    benchmark::DoNotOptimize(found);
  }
  state.SetLabel(pattern);
  state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_SearchFiles)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindName(benchmark::State& state) {
  Fixture& fx = Fixture::Get();
  fx.EnsureTree();
  const std::string pattern = kPatterns[state.range(0)];
  for (auto _ : state) {
    // The pattern reaches find as it stands, because no shell is involved that would expand the
    // star. The time includes starting the process.
    if (!RunQuiet({"find", fx.Dir() + "/tree", "-name", pattern})) {
      state.SkipWithError("find failed");
      break;
    }
  }
  state.SetLabel(pattern);
}
BENCHMARK(BM_FindName)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadFile100MiB(benchmark::State& state) {
  Fixture& fx = Fixture::Get();
  fx.EnsureBig();
  for (auto _ : state) {
    auto got = fx.Svc().ReadFile({"big.bin"});
    // The size check keeps a shortened read from passing as a fast one; Content is looked at only
    // when the call succeeded.
    if (!got.ok() || got->Content.size() != kBigSize) {
      state.SkipWithError("read_file failed");
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigSize));
}
BENCHMARK(BM_ReadFile100MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Cat100MiB(benchmark::State& state) {
  Fixture& fx = Fixture::Get();
  fx.EnsureBig();
  for (auto _ : state) {
    if (!RunQuiet({"cat", fx.Dir() + "/big.bin"})) {
      state.SkipWithError("cat failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigSize));
}
BENCHMARK(BM_Cat100MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CreateFile100MiB(benchmark::State& state) {
  Fixture& fx = Fixture::Get();
  // Built once outside the loop, so filling 100 MiB of memory is not timed. The path stays the
  // same, so iterations after the first meet the file left by the one before.
  harborvault::types::CreateFileRequest req{"created.bin", std::string(kBigSize, 'c')};
  for (auto _ : state) {
    auto made = fx.Svc().CreateFile(req);
    if (!made.ok()) {
      state.SkipWithError(made.error().message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigSize));
}
BENCHMARK(BM_CreateFile100MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Dd100MiB(benchmark::State& state) {
  Fixture& fx = Fixture::Get();
  const std::string of = "of=" + fx.Dir() + "/dd.bin";
  for (auto _ : state) {
    // 100 blocks of 1 MiB equal kBigSize, from which the throughput is worked out; change them
    // together. Like created.bin, dd.bin is reused between iterations.
    if (!RunQuiet({"dd", "if=/dev/zero", of, "bs=1M", "count=100"})) {
      state.SkipWithError("dd failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigSize));
}
BENCHMARK(BM_Dd100MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListDir10000(benchmark::State& state) {
  Fixture& fx = Fixture::Get();
  fx.EnsureWide();
  for (auto _ : state) {
    auto listed = fx.Svc().ListDir({"wide"});
    // Comparing with kWideEntries makes a cut-off listing an error instead of a good time.
    if (!listed.ok() || listed->Files->size() != kWideEntries) {
      state.SkipWithError("list_directory failed");
      break;
    }
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ListDir10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LsLa10000(benchmark::State& state) {
  Fixture& fx = Fixture::Get();
  fx.EnsureWide();
  ::setenv("LC_ALL", "C", 1);  // byte order, as list_directory sorts
  for (auto _ : state) {
    // RunQuiet hands this process's environment to the child, which is how the LC_ALL set above
    // reaches ls.
    if (!RunQuiet({"ls", "-la", fx.Dir() + "/wide"})) {
      state.SkipWithError("ls failed");
      break;
    }
  }
}
BENCHMARK(BM_LsLa10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
