/*
 * Starts the binary with its standard streams on pipes and gives the tests helpers to feed it,
 * read it and reap it, with time limits on the reads and on the wait for its exit. Text that was
 * read goes into a buffer the caller keeps, so bytes past a match are there for the next call:
 * ReplyWithID cuts whole lines off such a buffer, and ServedBinary gathers its log in one. Output
 * is drained before Wait, because a child blocked on a full pipe would not exit.
 */
#include "e2e/e2e_util.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace harborvault::e2e {

Child Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of spawned programs, where a stray write end would
  // hold back EOF. The dup2 copies on 0, 1 and 2 do not carry the flag, so they survive the exec.
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  std::vector<std::string> all = {HV_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers aim into the strings of all, which must not change or go away before
  // posix_spawn returns; envp leans on envStore in the same way.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  for (const auto& e : extraEnv) envStore.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  Child c;
  int rc = posix_spawn(&c.pid, HV_BINARY, &fa, nullptr, argv.data(), envp.data());
  // The parent gives up the child's ends whether or not the spawn worked: with its own copy of a
  // write end still open, it would never see EOF on that pipe.
  posix_spawn_file_actions_destroy(&fa);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) throw std::runtime_error("spawn failed");
  c.in = inPipe[1];
  c.out = outPipe[0];
  c.err = errPipe[0];
  return c;
}

int Wait(Child& c, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    // Polling with WNOHANG every 10 ms lets the deadline be checked, which a blocking waitpid
    // would not.
    pid_t r = ::waitpid(c.pid, &status, WNOHANG);
    if (r == c.pid) break;
    if (std::chrono::steady_clock::now() > until) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Death by a signal is reported as 128 plus its number, so SIGKILL (9) gives 137 and cannot be
  // mistaken for the -1 of a timeout.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ReadUntil(int fd, const std::string& needle, std::string& buffer, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  // An empty needle means read to EOF. It needs its own test, since find("") matches at once. A
  // needle already in the buffer returns without reading.
  while (needle.empty() || buffer.find(needle) == std::string::npos) {
    // The time left is worked out anew each round, so output that trickles in cannot stretch the
    // total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(buf, static_cast<std::size_t>(n));
  }
  return buffer;
}

std::string ReadAll(int fd, std::chrono::milliseconds timeout) {
  std::string buffer;
  return ReadUntil(fd, "", buffer, timeout);
}

// A pipe may take only part of the data, so off moves on by what was written. An error ends the
// loop without telling the caller.
void WriteAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

RunResult RunBinary(const std::vector<std::string>& args) {
  Child c = Spawn(args);
  CloseFd(c.in);
  std::string out, err;
  // Both streams are drained at the same time: reading one to its end first could leave the child
  // stuck on the other's full pipe.
  std::thread t([&] { err = ReadAll(c.err); });
  out = ReadAll(c.out);
  t.join();
  int status = Wait(c);
  CloseFd(c.out);
  CloseFd(c.err);
  return {status, out, err};
}

// The port in addr is zero, which asks the kernel to pick a free one; getsockname then reads back
// its choice.
std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::vector<boost::json::object> LogEvents(const std::string& err) {
  std::vector<boost::json::object> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    // Lines that are not JSON objects are skipped, so plain text mixed into the log does no harm.
    if (!ec && v.is_object()) out.push_back(v.as_object());
  }
  return out;
}

const std::string kInitializeRequest =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})";

boost::json::object ReplyWithID(Child& c, std::string& pending, int id) {
  for (;;) {
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      // Only whole lines are parsed; a partial one stays in pending until its newline arrives. A
      // line that is not JSON makes parse throw.
      boost::json::object msg = boost::json::parse(pending.substr(0, nl)).as_object();
      pending.erase(0, nl + 1);
      if (msg.contains("id") && msg.at("id").is_number() && msg.at("id").to_number<int>() == id) return msg;
    }
    std::size_t before = pending.size();
    ReadUntil(c.out, "\n", pending, std::chrono::seconds(20));
    // No growth means EOF or a timeout. Each round that brings bytes starts a new 20 s wait.
    if (pending.size() == before) return {};
  }
}

void CloseAll(Child& c) {
  CloseFd(c.in);
  CloseFd(c.out);
  CloseFd(c.err);
}

std::string ToolCall(int id, const std::string& tool, boost::json::object args) {
  boost::json::object msg{{"jsonrpc", "2.0"},
                          {"id", id},
                          {"method", "tools/call"},
                          {"params", boost::json::object{{"name", tool}, {"arguments", std::move(args)}}}};
  return boost::json::serialize(msg);
}

pid_t StartTaskWritingPid(Child& server, const std::filesystem::path& pidFile, const std::string& script) {
  std::string pending;
  WriteAll(server.in, kInitializeRequest + "\n");
  boost::json::object init = ReplyWithID(server, pending, 1);
  if (!init.contains("result")) {
    ADD_FAILURE() << "initialize: " << boost::json::serialize(init);
    return 0;
  }
  // Sent only after the initialize reply has come; id 2 keeps its answer apart from that one,
  // which had id 1.
  WriteAll(server.in,
           ToolCall(2, "execute_command_async",
                    {{"command", "/bin/sh"}, {"args", boost::json::array{"-c", script}}, {"work_dir", "."}}) +
               "\n");
  boost::json::object started = ReplyWithID(server, pending, 2);
  if (!started.contains("result")) {
    ADD_FAILURE() << "execute_command_async: " << boost::json::serialize(started);
    return 0;
  }
  pid_t pid = testutil::ReadPidFile(pidFile);
  if (pid <= 0) ADD_FAILURE() << "no pid in " << pidFile;
  return pid;
}

ServedBinary::ServedBinary(std::string_view transport, const std::vector<std::string>& extra) {
  const bool http = transport == "http";
  const std::string ready = http ? "starting HTTP transport server" : "starting SSE transport server";
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    std::uint16_t p = FreePort();
    std::vector<std::string> args = {"-sandbox", box.string(), "-transport=" + std::string(transport)};
    if (http) {
      args.push_back("-http-port=" + std::to_string(p));
    } else {
      args.insert(args.end(), {"-sse-host=127.0.0.1", "-sse-port=" + std::to_string(p)});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    child = Spawn(args);
    // The quoted ready message in the log is the sign that startup got far enough; only then is
    // port set, which ends the attempts.
    ReadUntil(child.err, "\"" + ready + "\"", err);
    if (err.find(ready) != std::string::npos) {
      port = p;
      break;
    }
    Wait(child, std::chrono::seconds(5));  // it could not bind: try another port
    CloseAll(child);
    err.clear();
  }
}

ServedBinary::~ServedBinary() {
  if (child.pid > 0) {
    ::kill(child.pid, SIGKILL);
    Wait(child);
  }
  CloseAll(child);
}

int ServedBinary::Stop() {
  ::kill(child.pid, SIGTERM);
  // Reading to EOF comes before Wait, so the last log lines are kept and the child cannot block
  // while writing them.
  err += ReadAll(child.err);
  int status = Wait(child);
  // Keeps the destructor from signalling a pid that is already reaped and may belong to another
  // process by then.
  child.pid = -1;
  return status;
}

std::size_t ServedBinary::Count(std::string_view msg) const {
  std::size_t n = 0;
  // The closing quote makes this match the whole message: "ping" does not count a line whose msg
  // is "ping failed". Only text already read into err is searched.
  std::string needle = "\"msg\":\"" + std::string(msg) + "\"";
  for (std::size_t at = err.find(needle); at != std::string::npos; at = err.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace harborvault::e2e
