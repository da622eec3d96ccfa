// Runs one program as a child process, never through a shell: stdin from /dev/null (or a pipe the
// caller writes to), stdout and stderr captured (bounded) or handed on as they come, and everything
// the child started killed at a deadline or on cancel, also processes that left its process group (see tree.hpp). The
// child dies with the server even when the server is killed outright (see spawn.hpp). RunProcess may run on many
// threads at once; ProcessCanceller::Cancel may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harborvault::sandbox::process {

class ContainedRun;

inline constexpr std::size_t kDefaultMaxOutputBytes = 32 * 1024 * 1024;

struct ProcessOptions {
  // Without a '/', searched on the server's PATH (absolute entries only: a relative entry would
  // be resolved against the server's directory, not workDir); with one, used as is. The child
  // sees it unchanged as argv[0].
  std::string program;
  std::vector<std::string> args;  // argv[1..], each passed as one argument
  std::string workDir;            // empty: the server's own working directory
  // An open directory (O_PATH will do) the child starts in; workDir then only names it in
  // messages. Without one, workDir is opened here; either way the child changes directory by
  // descriptor, never by name, so what was opened is where it runs.
  int workDirFd = -1;
  // nullopt: the server's environment. Otherwise exactly these "NAME=value" entries; for a name
  // given more than once the last entry wins.
  std::optional<std::vector<std::string>> environment;
  // time_point::max() means none. Without a deadline a background grandchild that keeps the
  // output pipes open keeps RunProcess waiting, as it would any reader of those pipes.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::size_t maxOutputBytes = kDefaultMaxOutputBytes;  // per stream; the rest is read and dropped
  // Of maxOutputBytes, how many hold the end of a longer stream (in stdoutTail / stderrTail); the
  // rest holds its beginning, and what lies between is dropped. 0: only the beginning is kept.
  std::size_t keepTailBytes = 0;
  // Told about once a second while the process runs (never after it was killed): how long it has
  // run and the last non-empty line it wrote to either stream so far (at most kProgressLineBytes,
  // its end kept). Runs on the thread of RunProcess.
  std::function<void(std::chrono::steady_clock::duration elapsed, std::string_view lastLine)> progress;
  // Every chunk of output as it is read, on the thread of RunProcess; isStderr is true for the
  // second stream. The bounded capture above still applies (maxOutputBytes 0 keeps nothing).
  std::function<void(bool isStderr, std::string_view data)> output;
  // The read end of a pipe (or any readable descriptor) to be the child's stdin instead of
  // /dev/null. RunProcess takes it over: it is closed once the child has started or failed to,
  // so that the caller's write end sees EPIPE when the child stops reading.
  int stdinFd = -1;
  // The kernel rules the child applies before it runs the program, and the variables that send
  // its temporary files and caches where it may write (ahead of the environment above, so that
  // the command's own settings win). Borrowed: it outlives the run.
  const ContainedRun* contained = nullptr;
};

inline constexpr std::size_t kProgressLineBytes = 200;

// The absolute directories of the server's PATH, in order: where a program named without a '/'
// is looked for (a relative entry would name the server's directory, so it is left out).
std::vector<std::string> SearchPathDirs();

struct ProcessResult {
  bool started = false;
  // 0 or the exit status; -1 when the process was not started or a signal ended it.
  int exitCode = -1;
  // Absent for exit status 0. Otherwise, as Go's os/exec words it: "exit status 3",
  // "signal: killed", `exec: "foo": executable file not found in $PATH`,
  // "fork/exec /path/prog: permission denied", "chdir /dir: no such file or directory",
  // "context deadline exceeded" / "context canceled" (not started, or the group was killed
  // after the child itself had already exited 0).
  std::optional<std::string> runError;
  std::string stdoutText;  // bytes as written: the beginning, at most maxOutputBytes with the tail
  std::string stderrText;
  std::string stdoutTail;  // the end of a stream longer than the bound (keepTailBytes > 0 only)
  std::string stderrTail;
  bool stdoutTruncated = false;  // bytes were dropped (after the beginning, before any tail)
  bool stderrTruncated = false;
  std::uint64_t stdoutOmitted = 0;  // how many
  std::uint64_t stderrOmitted = 0;
  bool timedOut = false;   // the deadline killed the process tree
  bool cancelled = false;  // a cancel stopped the start or killed the process tree
};

// Shared between the thread running a process and any thread that may stop it. One canceller
// may serve several runs; once cancelled it stays cancelled.
class ProcessCanceller {
 public:
  ProcessCanceller();
  ~ProcessCanceller();
  ProcessCanceller(const ProcessCanceller&) = delete;
  ProcessCanceller& operator=(const ProcessCanceller&) = delete;

  void Cancel();
  bool Cancelled() const;

 private:
  friend class processRun;
  std::atomic<bool> cancelled{false};
  int wakeFd = -1;  // eventfd, readable once cancelled; -1 if none could be made (runs then poll)
};

// Waits for the child and for both pipes to close; after a kill it waits at most a short grace
// period for output from processes it could not find. The child is always reaped.
ProcessResult RunProcess(const ProcessOptions& options, std::shared_ptr<ProcessCanceller> canceller = nullptr);

}  // namespace harborvault::sandbox::process
