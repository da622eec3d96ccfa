// search_content over a large real tree (the Boost headers, /usr/include/boost: about 15,000 files,
// 180 MB) next to `grep -rn` and `rg -n` on the same pattern, one literal and one regular
// expression, each finding every matching line. The server's own time is the Service called
// directly; the end-to-end time adds the MCP round trip over standard input and output to the
// built binary (JSON encoding of every match included). Also `(a+)+$` against a 100 KiB line of
// "a"s followed by "b", which a backtracking engine would not finish. Run with the page cache warm
// (the first repetition warms it). Figures only, no goals asserted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sandbox/service.hpp"
#include "util/logger.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using harborvault::NewLogger;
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

// Runs a program with its output to /dev/null and waits for it; grep and rg exit 1 on no match.
bool runQuiet(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) <= 1;
}

void BM_GrepRN(benchmark::State& state) {
  const Pattern& p = kPatterns[state.range(0)];
  for (auto _ : state) {
    if (!runQuiet({"grep", "-rn", p.literal ? "-F" : "-E", p.text, kTree})) {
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
    if (!runQuiet(args)) {
      state.SkipWithError("rg failed (scripts/setup.sh --bench installs it)");
      break;
    }
  }
  state.SetLabel(p.label);
}
BENCHMARK(BM_Ripgrep)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The built server over standard input and output, one process for the whole run.
class StdioServer {
 public:
  StdioServer() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, STDERR_FILENO);
      ::execl(HV_BINARY, HV_BINARY, "-sandbox", kTree, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toServer = in[1];
    fromServer = out[0];
    roundTrip(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
              R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  ~StdioServer() {
    ::close(toServer);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fromServer);
  }

  // Sends one message and reads the one-line reply.
  std::string roundTrip(const std::string& message) {
    send(message);
    std::string line;
    while (true) {
      std::size_t nl = pending.find('\n');
      if (nl != std::string::npos) {
        line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
      }
      char buf[1 << 16];
      ssize_t n = ::read(fromServer, buf, sizeof buf);
      if (n <= 0) return {};
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  void send(const std::string& message) {
    std::string framed = message + "\n";
    if (::write(toServer, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) std::abort();
  }

  pid_t pid = -1;
  int toServer = -1, fromServer = -1;
  std::string pending;
};

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void BM_SearchContentOverStdio(benchmark::State& state) {
  static StdioServer server;
  const Pattern& p = kPatterns[state.range(0)];
  std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_content",)"
                     R"("arguments":{"path":".","max_results":10000,"literal":)" +
                     std::string(p.literal ? "true" : "false") + R"(,"pattern":)" + jsonString(p.text) + "}}}";
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string reply = server.roundTrip(call);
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
