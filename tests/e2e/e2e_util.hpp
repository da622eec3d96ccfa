// Runs the built harborvault binary with pipes on its three standard streams.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testutil/testutil.hpp"

namespace harborvault::e2e {

struct Child {
  pid_t pid = -1;
  int in = -1;   // the child's standard input (write end)
  int out = -1;  // its standard output (read end)
  int err = -1;  // its standard error (read end)
};

// Starts the binary with the given arguments (argv[0] is the binary) and extra environment entries.
Child Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {});
// Waits for the child to end; returns its exit status, or -1 when it had to be killed after timeout.
int Wait(Child& c, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Reads everything left on a descriptor until EOF (or timeout).
std::string ReadAll(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Reads until the accumulated text contains needle (or timeout); returns what was read.
std::string ReadUntil(int fd, const std::string& needle, std::string& buffer,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
void WriteAll(int fd, const std::string& data);
void CloseFd(int& fd);

struct RunResult {
  int status;
  std::string out;
  std::string err;
};
// Runs to completion with empty standard input.
RunResult RunBinary(const std::vector<std::string>& args);

// A loopback port nobody listens on right now. Another process may take it before the binary
// does; callers start again on a new one when that happens.
std::uint16_t FreePort();

// The JSON log events among the lines of a captured standard error, in order.
std::vector<boost::json::object> LogEvents(const std::string& err);

// An initialize request with id 1 as one JSON text (no line end).
extern const std::string kInitializeRequest;

// The reply with the numeric id from the child's standard output, reading lines into pending as
// needed (replies may come in any order; the others are dropped); empty when none came in 20 s.
boost::json::object ReplyWithID(Child& c, std::string& pending, int id);

// Closes the child's three pipes.
void CloseAll(Child& c);

// A tools/call request as one JSON text (no line end).
std::string ToolCall(int id, const std::string& tool, boost::json::object args);

// On a stdio child not yet initialized: initializes it, starts script (run by /bin/sh in the
// sandbox root) as a background task with execute_command_async, and returns the pid the script
// writes to pidFile. 0, with the test failed, when a step did not succeed.
pid_t StartTaskWritingPid(Child& server, const std::filesystem::path& pidFile, const std::string& script);

// The binary serving a network transport ("http" or "sse") on a free loopback port, with a fresh
// sandbox; port stays 0 when it never came up (err then says why). Killed when it goes.
class ServedBinary {
 public:
  ServedBinary(std::string_view transport, const std::vector<std::string>& extra = {});
  ~ServedBinary();
  ServedBinary(const ServedBinary&) = delete;
  ServedBinary& operator=(const ServedBinary&) = delete;

  // Sends the stop signal and waits for the exit; returns the status and keeps the log in err.
  int Stop();
  // How many lines of the log so far carry msg.
  std::size_t Count(std::string_view msg) const;

  testutil::TempDir tmp;
  std::filesystem::path box = tmp.path() / "box";
  Child child;
  std::uint16_t port = 0;
  std::string err;
};

}  // namespace harborvault::e2e
