// Downloading 1 GiB from a loopback server into the sandbox: DownloadFile beside the curl command
// fetching the same body, and how much resident memory a download adds at its peak (the body must
// stream through a fixed buffer, never sit in memory whole). Figures only, no goals.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "sandbox/service.hpp"

extern char** environ;

namespace {

constexpr std::uint64_t kBodySize = std::uint64_t{1} << 30;

// The simplest loopback server that can feed a gigabyte: one connection at a time, any request
// answered with kBodySize bytes in 1 MiB writes, then the connection closed.
class GigabyteServer {
 public:
  // Port 0 asks the kernel for a free port, read back by getsockname. The thread starts last
  // because serve uses the listener; a client that connects before the first accept waits in the
  // listen backlog.
  GigabyteServer() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(addr.sin_port);
    thread = std::thread([this] { serve(); });
  }
  ~GigabyteServer() {
    ::shutdown(listener, SHUT_RDWR);  // wakes accept
    // Joined before the listener is closed, so that serve never calls accept4 on a descriptor
    // number that has been closed or given to something else.
    thread.join();
    ::close(listener);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port) + "/gib"; }

 private:
  void serve() {
    const std::string block(1 << 20, 'x');
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the request headers, or until the client closes. The
      // path is not looked at.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(kBodySize) +
          "\r\nConnection: close\r\n\r\n";
      bool ok = writeAll(fd, head.data(), head.size());
      // The body is 1024 blocks exactly, because 1 MiB divides kBodySize; another block size must
      // divide it too, or more bytes than Content-Length would go out. A failed write clears ok
      // and ends the loop, and the thread goes on to the next client.
      for (std::uint64_t sent = 0; ok && sent < kBodySize; sent += block.size())
        ok = writeAll(fd, block.data(), block.size());
      ::close(fd);
    }
  }
  // Repeats send until the whole range is out, since one call may take less. MSG_NOSIGNAL makes a
  // client that left early a false result rather than a signal that would kill the whole process.
  static bool writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  int listener = -1;
  unsigned short port = 0;
  std::thread thread;
};

// The temporary folder, the loopback server and the sandbox service that both benchmarks share.
// The sandbox is the "box" subfolder, so curl's file beside it stays outside. The destructor
// removes the folder first; the members then go in reverse order, the service before the server.
struct Setup {
  std::filesystem::path dir;
  GigabyteServer server;
  std::shared_ptr<harborvault::sandbox::Service> service;

  Setup() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hvbench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    harborvault::LoggerOptions opts;
    opts.sink = [](std::string_view) {};
    auto made = harborvault::sandbox::NewService((dir / "box").string(), harborvault::NewLogger(opts));
    if (!made.ok()) throw std::runtime_error(made.error().message());
    service = made.value();
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Made at the first call and kept until the process exits, so setting up is paid for once.
Setup& setup() {
  static Setup s;
  return s;
}

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS").
std::int64_t statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a longer field name from matching. stoll skips the tab and blanks and stops
    // at the unit: "VmRSS:     2048 kB" gives 2048.
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// Restarts the peak-RSS counter (VmHWM) from the current RSS.
void resetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Memory growth is the peak after a download minus the resident size just before it, with the peak
// counter restarted first so that an earlier download cannot show. The server thread lives in this
// process, so the readings include its memory. These readings and the clean-up happen with the
// timer paused.
void BM_DownloadFile1GiB(benchmark::State& state) {
  Setup& s = setup();
  std::int64_t worstGrowth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    resetPeakRSS();
    std::int64_t rssBefore = statusKiB("VmRSS");
    state.ResumeTiming();
    harborvault::sandbox::DownloadFileRequest req;
    req.URL = s.server.URL();
    req.Path = "gib.bin";
    req.Timeout = 300;
    auto got = s.service->DownloadFile(req);
    state.PauseTiming();
    if (!got.ok()) {
      state.SkipWithError(got.error().message().c_str());
      break;
    }
    // The counter reports the worst of the iterations, as an average could hide one that held more
    // of the body.
    worstGrowth = std::max(worstGrowth, statusKiB("VmHWM") - rssBefore);
    // Removed so that the next iteration creates the file anew instead of meeting the old one.
    std::filesystem::remove(s.dir / "box" / "gib.bin");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBodySize));
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(worstGrowth);
}
BENCHMARK(BM_DownloadFile1GiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlCommand1GiB(benchmark::State& state) {
  Setup& s = setup();
  std::string out = (s.dir / "curl.bin").string();
  std::string url = s.server.URL();
  for (auto _ : state) {
    char* argv[] = {
        const_cast<char*>("curl"), const_cast<char*>("-s"), const_cast<char*>("-o"), out.data(), url.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start curl");
      break;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    state.PauseTiming();
    // The order matters: file_size throws when the file is missing, so it is asked only after curl
    // has exited with 0. The size check catches a body that was cut short.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || std::filesystem::file_size(out) != kBodySize) {
      state.SkipWithError("curl did not fetch the whole body");
      break;
    }
    std::filesystem::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBodySize));
}
// Real time is needed because the work is done in a child process, whose processor time is not
// counted as this thread's.
BENCHMARK(BM_CurlCommand1GiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
