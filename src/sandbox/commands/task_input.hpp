// The write end of a background task's stdin, for a task started interactive: what write_task_input
// writes reaches the task as it was sent, one input at a time, and a write never waits past its
// deadline. Closing it is how the task sees end of file.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "sandbox/files/common.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace harborvault::sandbox::commands {

struct InputWritten {
  std::size_t bytes = 0;       // written, whatever happened afterwards; they stay written
  std::optional<Error> error;  // why the rest was not: the deadline, or the task closed its stdin
  bool timedOut = false;       // the error is the deadline passing
  bool closed = false;         // the input was closed before: nothing was tried
};

class TaskInput {
 public:
  // Takes the write end of the pipe (close-on-exec) and makes it non-blocking.
  explicit TaskInput(util::UniqueFD writeEnd);
  TaskInput(const TaskInput&) = delete;
  TaskInput& operator=(const TaskInput&) = delete;

  // All of data, or as much as the task took until the deadline. A second input waits for the
  // first, so that two inputs never interleave.
  InputWritten Write(std::string_view data, std::chrono::steady_clock::time_point until);
  // End of file for the task; after a write in progress. An error when it was closed already.
  Status Close();

 private:
  std::mutex writeMu;  // held for a whole write or close
  util::UniqueFD fd;   // guarded by writeMu; invalid once closed
};

// A pipe whose ends are close-on-exec, so that no other child inherits the write end: the read end
// for the child's stdin (ProcessOptions::stdinFd), the write end for a TaskInput.
Status MakeInputPipe(util::UniqueFD& readEnd, util::UniqueFD& writeEnd);

}  // namespace harborvault::sandbox::commands
