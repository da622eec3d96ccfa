// What several benchmarks share: running a reference program with its output thrown away, and the
// built server driven over its standard input and output.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace harborvault::bench {

// Runs args (looked up on PATH) with standard output and error to /dev/null, and waits for it. True when it exited with
// a status of at most worstStatus (grep and rg exit 1 when nothing matched, which is still a finished search).
bool RunQuiet(std::vector<std::string> args, int worstStatus = 0);

// The built harborvault serving a sandbox over its standard input and output, initialized; its log
// goes to /dev/null. It ends at the end of its input when this goes.
class StdioServer {
 public:
  explicit StdioServer(const std::string& sandbox);
  ~StdioServer();
  StdioServer(const StdioServer&) = delete;
  StdioServer& operator=(const StdioServer&) = delete;

  void Send(const std::string& message);
  // The next line the server writes, or "" when none comes within two minutes.
  std::string Line();
  std::string RoundTrip(const std::string& message) {
    Send(message);
    return Line();
  }
  pid_t Pid() const { return pid; }

 private:
  pid_t pid = -1;
  int to = -1, from = -1;
  std::string pending;
};

}  // namespace harborvault::bench
