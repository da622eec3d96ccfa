/*
 * Starts outside programs and waits for them to end, either once with the output dropped or as a
 * long-lived child spoken to over two pipes. Messages go out one per line, and replies gather in a
 * buffer cut at line ends, so bytes read past one line wait for the next call. The child is
 * started and greeted before the constructor returns, and closing its input is what lets the
 * destructor's wait finish.
 */
#include "bench_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace harborvault::bench {

bool RunQuiet(std::vector<std::string> args, int worstStatus) {
  std::vector<char*> argv;
  // By reference, so the pointers aim into args itself, which outlives the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  int rc = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) <= worstStatus;
}

StdioServer::StdioServer(const std::string& sandbox) {
  int in[2], out[2];
  // Without O_CLOEXEC the child would keep a copy of the write end of its own input and never see
  // that input end. The dup2 copies on descriptors 0 and 1 do not inherit the flag, so they
  // survive execl.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDERR_FILENO);
    ::execl(HV_BINARY, HV_BINARY, "-sandbox", sandbox.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to = in[1];
  from = out[0];
  RoundTrip(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
            R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
  // A JSON-RPC notification gets no answer, so Send is used alone; RoundTrip would sit in Line
  // until its poll timed out.
  Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

StdioServer::~StdioServer() {
  ::close(to);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  ::close(from);
}

void StdioServer::Send(const std::string& message) {
  std::string text = message + "\n";
  const char* p = text.data();
  std::size_t n = text.size();
  while (n > 0) {
    ssize_t k = ::write(to, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

std::string StdioServer::Line() {
  for (;;) {
    if (std::size_t nl = pending.find('\n'); nl != std::string::npos) {
      std::string got = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return got;
    }
    pollfd p{from, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) return "";
    char buf[65536];
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) return "";
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace harborvault::bench
