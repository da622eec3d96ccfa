// search_content over a large real tree (the Boost headers, /usr/include/boost: about 15,000 files,
// 180 MB) next to `grep -rn` and `rg -n` on the same pattern, one literal and one regular
// expression, each finding every matching line. The server's own time is the Service called
// directly; the end-to-end time adds the MCP round trip over standard input and output to the
// built binary (JSON encoding of every match included). Also `(a+)+$` against a 100 KiB line of
// "a"s followed by "b", which a backtracking engine would not finish. Run with the page cache warm
// (the first repetition warms it). Figures only, no goals asserted.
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
using harborvault::NewLogger;
using harborvault::bench::RunQuiet;
using harborvault::bench::StdioServer;
using harborvault::sandbox::Service;
using harborvault::types::SearchContentRequest;

constexpr const char* kTree = "/usr/include/boost";

struct Pattern {
  const char* label;
  const char* text;
  bool literal;
};
// Both find about 7,500 lines, under the 10,000 a call may return, so every tool does the same work.
const Pattern kPatterns[] = {
    {"literal BOOST_NOEXCEPT", "BOOST_NOEXCEPT", true},
    {"regex struct \\w+_impl\\b", R"(struct \w+_impl\b)", false},
};

harborvault::Logger quietLogger() {
  harborvault::LoggerOptions opts;
  opts.sink = [](std::string_view) {};
  return NewLogger(opts);
}

std::shared_ptr<Service> serviceOn(const std::string& dir) {
  auto made = harborvault::sandbox::NewService(dir, quietLogger());
  if (!made.ok()) {
    std::fprintf(stderr, "%s\n", made.error().message().c_str());
    std::exit(1);
  }
  return made.value();
}

SearchContentRequest request(const Pattern& p) {
  SearchContentRequest req;
  req.Path = ".";
  req.Pattern = p.text;
  req.Literal = p.literal;
  req.MaxResults = 10000;
  return req;
}

void BM_SearchContentService(benchmark::State& state) {
  static std::shared_ptr<Service> service = serviceOn(kTree);
  const Pattern& p = kPatterns[state.range(0)];
  SearchContentRequest req = request(p);
  std::size_t lines = 0, files = 0;
  for (auto _ : state) {
    auto got = service->SearchContent(req);
    if (!got.ok()) {
      state.SkipWithError(got.error().message().c_str());
      break;
    }
    if (got->Truncated) state.SkipWithError("more matches than one call returns: not the same work as grep");
    lines = got->Matches->size();
    files = static_cast<std::size_t>(got->FilesSearched);
    benchmark::DoNotOptimize(got);
  }
  state.SetLabel(p.label);
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_SearchContentService)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_GrepRN(benchmark::State& state) {
  const Pattern& p = kPatterns[state.range(0)];
  for (auto _ : state) {
    if (!RunQuiet({"grep", "-rn", p.literal ? "-F" : "-E", p.text, kTree}, 1)) {
      state.SkipWithError("grep failed");
      break;
    }
  }
  state.SetLabel(p.label);
}
BENCHMARK(BM_GrepRN)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_Ripgrep(benchmark::State& state) {
  const Pattern& p = kPatterns[state.range(0)];
  for (auto _ : state) {
    std::vector<std::string> args = {"rg", "-n", "--no-config"};
    if (p.literal) args.push_back("-F");
    args.insert(args.end(), {p.text, kTree});
    if (!RunQuiet(args, 1)) {
      state.SkipWithError("rg failed (scripts/setup.sh --bench installs it)");
      break;
    }
  }
  state.SetLabel(p.label);
}
BENCHMARK(BM_Ripgrep)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void BM_SearchContentOverStdio(benchmark::State& state) {
  // One server for the whole run.
  static StdioServer server(kTree);
  const Pattern& p = kPatterns[state.range(0)];
  std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_content",)"
                     R"("arguments":{"path":".","max_results":10000,"literal":)" +
                     std::string(p.literal ? "true" : "false") + R"(,"pattern":)" + jsonString(p.text) + "}}}";
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string reply = server.RoundTrip(call);
    if (reply.empty() || reply.find("\"isError\":true") != std::string::npos || reply.find("\"error\"") == 1) {
      state.SkipWithError(("call failed: " + reply.substr(0, 200)).c_str());
      break;
    }
    bytes = reply.size();
  }
  state.SetLabel(p.label);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SearchContentOverStdio)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_PathologicalPattern(benchmark::State& state) {
  static std::string dir = [] {
    char tmpl[] = "/tmp/hv-search-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    std::string d = tmpl;
    std::FILE* f = std::fopen((d + "/aaa.txt").c_str(), "w");
    std::string line(100 * 1024, 'a');
    line += "b\n";
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(dir, ec);
    });
    return d;
  }();
  static std::shared_ptr<Service> service = serviceOn(dir);
  SearchContentRequest req;
  req.Path = ".";
  req.Pattern = "(a+)+$";
  for (auto _ : state) {
    auto got = service->SearchContent(req);
    if (!got.ok() || !got->Matches->empty()) {
      state.SkipWithError("unexpected answer");
      break;
    }
  }
  state.SetLabel("(a+)+$ on 100 KiB of a then b");
}
BENCHMARK(BM_PathologicalPattern)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
