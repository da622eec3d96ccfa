// What a background task has written, kept while it runs: per stream the newest bytes up to a bound
// (a build's errors and a server's latest lines are at the end), addressed by offsets that count
// every byte the task ever wrote. The output reader appends; any number of callers read and wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "util/context.hpp"
#include "util/error.hpp"

namespace harborvault::sandbox::commands {

enum class TaskStream { Stdout = 0, Stderr = 1 };

// One cut of a stream, as read_task_output hands it out.
struct OutputSlice {
  std::string text;           // never ends inside a UTF-8 character while more may follow
  std::uint64_t next = 0;     // the offset after text
  std::uint64_t skipped = 0;  // bytes passed over because the offset pointed before what is kept
  bool more = false;          // bytes already written past next (the cut stopped at maxBytes)
};

class TaskOutput {
 public:
  // keepBytes: the newest bytes each stream keeps.
  explicit TaskOutput(std::size_t keepBytes);
  TaskOutput(const TaskOutput&) = delete;
  TaskOutput& operator=(const TaskOutput&) = delete;

  // From the output reader; wakes every waiter.
  void Append(TaskStream stream, std::string_view data);
  // No more output will come and the task's record holds its end; wakes every waiter.
  void Finish();
  bool Finished() const;

  // Frees what the streams keep; the offsets still count on. Dropped() says it happened.
  void Drop();
  bool Dropped() const;
  std::uint64_t KeptBytes() const;  // both streams

  // The kept text of a stream as get_command_task shows it: when bytes were dropped, first one
  // line saying how many, then the kept bytes from the first whole character on.
  std::string Text(TaskStream stream) const;

  // From offset, at most maxBytes (at least 4, so a whole character always fits). An offset before
  // what is kept resumes at the oldest kept character; one past the end gives empty text and the
  // end as next.
  OutputSlice Read(TaskStream stream, std::uint64_t offset, std::size_t maxBytes) const;

  // Until either stream has something Read would return past its offset, or Finish, or until.
  // The call's cancel wakes it at once; then, and when the call's deadline passed, the answer is
  // the call's error. Reaching until is not an error.
  Status Wait(std::uint64_t stdoutOffset, std::uint64_t stderrOffset, std::size_t maxBytes,
              std::chrono::steady_clock::time_point until, const CallContext& ctx);

 private:
  // Bytes [total - min(total, keep), total) at ring positions offset % keep.
  struct Ring {
    std::string data;  // grows up to keep, then is written round
    std::uint64_t total = 0;
  };
  std::uint64_t oldest(const Ring& r) const;  // caller holds m
  void copyOut(const Ring& r, std::uint64_t from, std::uint64_t to, std::string& out) const;
  OutputSlice readLocked(TaskStream stream, std::uint64_t offset, std::size_t maxBytes) const;
  bool readyLocked(std::uint64_t stdoutOffset, std::uint64_t stderrOffset, std::size_t maxBytes) const;

  const std::size_t keep;
  mutable std::mutex m;
  std::condition_variable changed;
  Ring rings[2];
  bool finished = false;
  bool dropped = false;
};

// How many of the bytes of text to hand out so that its last character is whole, given that more
// bytes follow it or may still come. Only a sequence that its lead byte says is cut is held back,
// so for text of 4 bytes or more the answer is never 0.
std::size_t WholeCharacters(std::string_view text);

}  // namespace harborvault::sandbox::commands
