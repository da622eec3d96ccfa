// Peak memory (VmHWM) of the built server over HTTP for what a request body costs: a 1 GiB body
// refused by its declared length while the client keeps streaming it, and an accepted 100 MiB
// create_file. Each case runs on a fresh server, so each peak is that case's alone; the idle
// server's peak is printed beside them.
//
//   build-bench/bench/body_rss_bench --benchmark_counters_tabular=true
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Binding with port 0 lets the kernel pick an unused port; getsockname then reads the number back,
// and the socket is closed so that the server can bind it.
std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The server's peak resident size so far, in KiB.
long vmHWM(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // 6 is the length of "VmHWM:". strtol skips the blanks after it and stops at the unit, so
    // "VmHWM:    5120 kB" gives 5120.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// One server process with its own port and sandbox folder, alive for the scope of the object. A
// peak must be read before the object goes, since /proc has no entry for the process once it is
// reaped.
struct Server {
  pid_t pid = -1;
  std::uint16_t port = 0;
  fs::path box;

  Server() {
    box = fs::temp_directory_path() / ("hv_body_bench_" + std::to_string(::getpid()));
    fs::create_directories(box);
    port = freePort();
    pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::string p = "-http-port=" + std::to_string(port);
      std::string s = box.string();
      ::execl(HV_BINARY, HV_BINARY, "-transport=http", "-http-disable-session", p.c_str(), "-sandbox", s.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The child needs time to start listening, so a connection is tried up to 200 times, 25 ms
    // apart, about 5 seconds of waiting. The probe connection is closed at once and carries no
    // request.
    for (int i = 0; i < 200; ++i) {
      int fd = connectTo(port);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Server() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // The folder goes only after waitpid, when the server can no longer write into it. The
    // error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(box, ec);
  }
};

// send may take only part of the data, so the loop moves on by what was taken. MSG_NOSIGNAL turns
// a connection closed by the peer into a false result instead of a SIGPIPE that would end the
// benchmark.
bool sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// Returns what has arrived once the answer is complete, the peer closes, or nothing comes for two
// minutes. The declared length decides completeness because an HTTP/1.1 connection may stay open
// after the answer.
std::string readAnswer(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    std::size_t head = got.find("\r\n\r\n");
    if (head == std::string::npos) continue;
    std::size_t cl = got.find("Content-Length: ");
    // A match past the blank line would be body text, not a header. With the blank line found at
    // 100 and a length of 50, the answer is complete at 100 + 4 + 50 = 154 bytes.
    if (cl != std::string::npos && cl < head) {
      std::size_t len = std::strtoul(got.c_str() + cl + 16, nullptr, 10);
      if (got.size() >= head + 4 + len) break;
    }
  }
  return got;
}

void BM_IdleServer(benchmark::State& state) {
  for (auto _ : state) {
    Server server;
    state.counters["VmHWM_MiB"] = static_cast<double>(vmHWM(server.pid)) / 1024;
  }
}
BENCHMARK(BM_IdleServer)->Iterations(1)->Unit(benchmark::kMillisecond);

// Content-Length: 1 GiB, the body streamed in 1 MiB pieces until the server has answered.
void BM_RefusedOneGiBBody(benchmark::State& state) {
  for (auto _ : state) {
    Server server;
    int fd = connectTo(server.port);
    std::string head =
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 1073741824\r\n\r\n";
    sendAll(fd, head.data(), head.size());
    std::string piece(1 << 20, ' ');
    std::size_t sent = 0;
    std::string answer;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    // The socket is non-blocking, so recv looks for an answer before each piece without holding up
    // the upload. An answer alone does not stop the loop: it ends when the server closes, a send
    // fails for good, or 1 GiB has gone out.
    while (sent < (std::size_t{1} << 30)) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
      if (n == 0) break;
      pollfd p{fd, POLLOUT, 0};
      // When the server stops reading, the send buffer stays full; the 100 ms limit leads back to
      // recv so that a close is still noticed.
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t k = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (k < 0 && errno != EAGAIN) break;
      // A partly sent piece needs no offset: it is all blanks, so starting again at its beginning
      // sends the same bytes.
      if (k > 0) sent += static_cast<std::size_t>(k);
    }
    ::close(fd);
    state.counters["VmHWM_MiB"] = static_cast<double>(vmHWM(server.pid)) / 1024;
    state.counters["body_MiB_sent"] = static_cast<double>(sent) / (1 << 20);
    state.counters["answered_413"] = answer.rfind("HTTP/1.1 413", 0) == 0 ? 1 : 0;
  }
}
BENCHMARK(BM_RefusedOneGiBBody)->Iterations(1)->Unit(benchmark::kMillisecond);

// A create_file of 100 MiB of text (with a line end every 80 bytes, as text has) that is accepted.
void BM_AcceptedCreateFile100MiB(benchmark::State& state) {
  for (auto _ : state) {
    Server server;
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"create_file",)"
                       R"("arguments":{"path":"big.txt","content":")";
    const std::size_t size = std::size_t{100} << 20;
    // Each line is 79 letters plus a two-character JSON escape, 81 bytes on the wire for 80 of
    // content. That makes 1,310,720 lines and size / 80 extra bytes; reserving them avoids
    // regrowing the string.
    body.reserve(body.size() + size + size / 80 + 64);
    for (std::size_t i = 0; i < size; i += 80) body += std::string(79, 'a') + "\\n";
    body += R"("}}})";
    int fd = connectTo(server.port);
    std::string head =
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    sendAll(fd, head.data(), head.size());
    sendAll(fd, body.data(), body.size());
    // The peak is read only after the answer has come, so it covers the handling of the whole
    // request.
    std::string answer = readAnswer(fd);
    ::close(fd);
    state.counters["VmHWM_MiB"] = static_cast<double>(vmHWM(server.pid)) / 1024;
    state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
    state.counters["answered_200"] = answer.rfind("HTTP/1.1 200", 0) == 0 ? 1 : 0;
  }
}
BENCHMARK(BM_AcceptedCreateFile100MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
