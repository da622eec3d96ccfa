// Round trips of the HTTP transport on 127.0.0.1: tools/call of a small tool over keep-alive
// connections from 1 to 64 concurrent clients, a health check, and the memory that open event
// streams cost. The server runs in this process with a toy tool, so the figures are the
// transport's own (parsing, routing, worker hand-off, JSON-RPC, writing), not a tool's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "http/endpoint.hpp"
#include "http/sse_routes.hpp"
#include "tools/tool.hpp"
#include "types/mcp.hpp"

namespace {

using namespace harborvault;

// Sends hand-built HTTP requests over blocking loopback sockets and times the answers. The
// tool-call and health benchmarks share one server, started by whichever thread first reaches
// httpServer(), and each of their threads opens its own Conn before the timed loop, so connecting
// is not counted. The stream benchmark runs a separate SSE server, compares the process's resident
// size before and after opening the streams, and stops that server itself. The logger built here
// discards its lines, so log output adds no I/O to the figures.
Logger quietLogger() {
  LoggerOptions opts;
  opts.sink = [](std::string_view) {};
  return NewLogger(opts);
}

// A row answering a fixed working directory, so the figures measure the transport, not the tool.
tools::Tool fixedTool(std::string name) {
  tools::Tool t;
  t.name = std::move(name);
  t.networkDescription = t.stdioDescription = "Working directory";
  t.inputSchema.Type = "object";
  // No properties and nothing required: this matches the empty "arguments" object that
  // BM_ToolsCall sends.
  t.inputSchema.Properties = std::map<std::string, types::Property>{};
  t.inputSchema.Required = std::vector<std::string>{};
  t.handler = [](const CallContext&, const json::Value&,
                 tools::ArgumentReading) -> Result<std::optional<tools::Output>> {
    tools::Output r;
    r.content.push_back(types::TextContent{"text", R"({"working_directory":"/tmp/harborvault_sandbox"})"});
    return std::optional(r);
  };
  return t;
}

// One server for the whole program, serving until exit.
struct Served {
  std::shared_ptr<http::HTTPTransportServer> server;
  std::uint16_t port = 0;
  std::stop_source stop;
  std::thread thread;
};

Served& httpServer() {
  // A function-local static is initialised once even when 64 benchmark threads arrive together;
  // the others wait for it. The object is deliberately reached through a pointer and not deleted:
  // destroying a std::thread that is still joinable would end the program with std::terminate.
  static Served* s = [] {
    auto* out = new Served;
    types::HTTPConfig c = types::DefaultHTTPConfig();
    c.EnableSessionManagement = false;
    c.AllowedOrigins = std::vector<std::string>{};
    out->server = http::NewHTTPTransportServer(c, quietLogger()).value();
    (void)out->server->UseTools({fixedTool("get_working_directory")});
    // Listen comes before the thread, so the port chosen for 0 is already stored when httpServer()
    // returns and clients read it.
    out->port = out->server->Listen(0).value();
    // The lambda holds its own shared_ptr and stop token, so the server lives at least as long as
    // the thread running it.
    out->thread = std::thread([srv = out->server, token = out->stop.get_token()] { (void)srv->Start(token); });
    return out;
  }();
  return *s;
}

// A blocking keep-alive client: enough HTTP/1.1 for Content-Length answers.
class Conn {
 public:
  explicit Conn(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    // Turns off Nagle's algorithm, so a small segment is sent at once and does not wait for the
    // acknowledgement of earlier data, which would distort the latency.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() { ::close(fd); }
  // Sends the request and returns the answer's status.
  int RoundTrip(const std::string& request) {
    // send may take only part of the request, so the loop continues from the first unsent byte.
    // MSG_NOSIGNAL turns a closed peer into an error return where SIGPIPE would kill the process.
    for (std::size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return 0;
      sent += static_cast<std::size_t>(n);
    }
    // Nothing of a later answer can be lost here, because a connection has one request outstanding
    // at a time.
    buf.clear();
    std::size_t headerEnd = std::string::npos;
    std::size_t length = 0;
    char chunk[8192];
    for (;;) {
      if (headerEnd == std::string::npos) {
        headerEnd = buf.find("\r\n\r\n");
        if (headerEnd != std::string::npos) {
          // Runs once, when the blank line ending the headers has arrived. The name is matched
          // case-sensitively; 16 is the length of "Content-Length: ", and stoul stops at the
          // carriage return. Without the header the body counts as empty.
          std::size_t cl = buf.find("Content-Length: ");
          length = cl == std::string::npos ? 0 : std::stoul(buf.substr(cl + 16));
        }
      }
      // Tested before recv, so a complete answer never leads to a blocking read. With the blank
      // line found at offset 80 and a length of 20, the answer is complete at 80 + 4 + 20 = 104
      // bytes.
      if (headerEnd != std::string::npos && buf.size() >= headerEnd + 4 + length) break;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      // End of stream or an error gives 0, which no HTTP status uses, so callers comparing with
      // 200 count it as a failure.
      if (n <= 0) return 0;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    // "HTTP/1.1 " is 9 characters long, so in "HTTP/1.1 200 OK" the three from index 9 are "200".
    return std::stoi(buf.substr(9, 3));
  }

 private:
  int fd = -1;
  std::string buf;
};

std::string post(std::uint16_t port, const std::string& body) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAccept: application/json\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void BM_ToolsCall(benchmark::State& state) {
  Served& s = httpServer();
  Conn conn(s.port);
  // Gives each thread its own range of ids: thread 3 starts from 3,000,000,000 and first sends
  // 3,000,000,001. The LL suffix makes the product 64-bit; it would overflow an int.
  std::int64_t id = state.thread_index() * 1'000'000'000LL;
  std::int64_t failures = 0;
  for (auto _ : state) {
    std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                       R"(,"method":"tools/call","params":{"name":"get_working_directory","arguments":{}}})";
    if (conn.RoundTrip(post(s.port, body)) != 200) ++failures;
  }
  // The library adds up a plain counter over the threads, so this shows the failures of all
  // clients together.
  state.counters["failures"] = static_cast<double>(failures);
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time, because a client blocked in recv uses almost no CPU and CPU time would hide the
// wait.
BENCHMARK(BM_ToolsCall)->Threads(1)->Threads(4)->Threads(16)->Threads(64)->UseRealTime();

void BM_Health(benchmark::State& state) {
  Served& s = httpServer();
  Conn conn(s.port);
  const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (auto _ : state) benchmark::DoNotOptimize(conn.RoundTrip(req));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Health)->Threads(1)->Threads(16)->UseRealTime();

double rssMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // rfind from position 0 tests for a prefix. The kernel gives the value in KiB, so "VmRSS:
    // 20480 kB" becomes 20.0; stod skips the blanks and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The memory of 100 open SSE streams of the SSE transport (each has said "connected").
void BM_OpenStreams(benchmark::State& state) {
  types::SSEConfig c = types::DefaultSSEConfig();
  // Well above the 100 streams opened, so this limit does not cut the measurement short.
  c.MaxConnections = 1000;
  c.AllowedOrigins = std::vector<std::string>{};
  auto server = http::NewSSETransportServer(c, quietLogger()).value();
  const std::uint16_t port = server->Listen(0).value();
  std::stop_source stop;
  std::thread runner([server, token = stop.get_token()] { (void)server->Start(token); });
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Client and server share this process, so the growth includes the client's small list of
    // descriptors. Kernel socket buffers are not part of the resident size.
    const double before = rssMiB();
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
      const std::string req = "GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
    for (int fd : fds) {  // wait for each greeting
      char buf[512];
      (void)::recv(fd, buf, sizeof buf, 0);
    }
    // Read while the sockets are still open; closing them first would let the server release what
    // is being measured.
    state.counters["streams"] = server->connectionCount();
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_open_MiB"] = rssMiB();
    for (int fd : fds) ::close(fd);
  }
  // The stop request must precede the join, which waits for Start to return. Leaving out the join
  // would destroy a joinable thread and terminate the program.
  stop.request_stop();
  runner.join();
}
// One pass, since a second could reuse memory freed by the first and show less growth.
BENCHMARK(BM_OpenStreams)->Arg(100)->Iterations(1)->UseRealTime();

}  // namespace
