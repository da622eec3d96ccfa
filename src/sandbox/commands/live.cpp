// Watching a background task while it runs (its output by byte offsets, with a wait that wakes as
// soon as the output reader appends) and talking to an interactive one through its stdin.
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "sandbox/commands/task_input.hpp"
#include "sandbox/commands/task_output.hpp"
#include "sandbox/constants.hpp"
#include "sandbox/service.hpp"

namespace harborvault::sandbox {

using namespace commands;
using namespace confine;

namespace {

// Anything but these two states counts as over, so a status added later is treated as finished
// until it is listed here.
bool taskOver(const CommandTaskStatus& status) { return status != kTaskPending && status != kTaskRunning; }

}  // namespace

Result<ReadTaskOutputResponse> Service::ReadTaskOutput(const ReadTaskOutputRequest& req, const CallContext& ctx) {
  if (req.TaskID.empty()) return Error("task_id is required");
  if (req.StdoutOffset < 0) return Error("stdout_offset cannot be negative");
  if (req.StderrOffset < 0) return Error("stderr_offset cannot be negative");
  if (req.WaitSeconds < 0 || req.WaitSeconds > kMaxTaskOutputWait) {
    return Error("wait_seconds must be between 0 and " + std::to_string(kMaxTaskOutputWait));
  }
  // Read trims its slice to whole characters, so too small a limit could stall a reader: with 2
  // bytes, a three-byte character gives empty text and an unchanged next offset.
  if (req.MaxBytes < kMinTaskOutputBytes) {
    return Error("max_bytes must be at least " + std::to_string(kMinTaskOutputBytes));
  }
  std::shared_ptr<TaskOutput> output;
  {
    // Held just long enough to copy the shared pointer: the copy keeps the output alive if the
    // task is removed meanwhile, and the wait below runs without taskMu.
    std::shared_lock lock(taskMu);
    if (commandTasks.find(req.TaskID) == commandTasks.end()) return Error("task not found: " + req.TaskID);
    if (auto it = taskOutputs.find(req.TaskID); it != taskOutputs.end()) output = it->second;
  }
  if (!output) return Error("task not found: " + req.TaskID);
  const auto stdoutOffset = static_cast<std::uint64_t>(req.StdoutOffset);
  const auto stderrOffset = static_cast<std::uint64_t>(req.StderrOffset);
  const auto maxBytes = static_cast<std::size_t>(req.MaxBytes);
  if (req.WaitSeconds > 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(req.WaitSeconds);
    // Reaching the time limit with nothing new is no error in itself: Wait returns ctx.Err(), so
    // while the call is still live the reply goes out, perhaps with empty text.
    if (Status st = output->Wait(stdoutOffset, stderrOffset, maxBytes, until, ctx); !st.ok()) return st.error();
  }

  ReadTaskOutputResponse resp;
  bool finished;
  {
    // Status first, then the output: a task seen finished here has all its output in already.
    std::shared_lock lock(taskMu);
    // Looked up again because taskMu was free during the wait and the record may have gone.
    auto it = commandTasks.find(req.TaskID);
    if (it == commandTasks.end()) return Error("task not found: " + req.TaskID);
    resp.Status = it->second->Status;
    finished = output->Finished();
    if (finished) resp.ExitCode = it->second->ExitCode;
  }
  // Each stream gets the full maxBytes, so a reply may carry twice that. If a ring of 1000 bytes
  // has seen 5000 and the offset is 100, reading starts at 4000 or just after, and at least 3900
  // bytes count as skipped.
  OutputSlice out = output->Read(TaskStream::Stdout, stdoutOffset, maxBytes);
  OutputSlice err = output->Read(TaskStream::Stderr, stderrOffset, maxBytes);
  resp.Stdout = std::move(out.text);
  resp.Stderr = std::move(err.text);
  resp.NextStdoutOffset = static_cast<std::int64_t>(out.next);
  resp.NextStderrOffset = static_cast<std::int64_t>(err.next);
  resp.Truncated = out.more || err.more;
  resp.SkippedBytes = static_cast<std::int64_t>(out.skipped + err.skipped);
  return resp;
}

Result<WriteTaskInputResponse> Service::WriteTaskInput(const WriteTaskInputRequest& req, const CallContext& ctx) {
  if (req.TaskID.empty()) return Error("task_id is required");
  if (req.Input.empty() && !req.Close) return Error("nothing to do: input is empty and close is false");
  std::shared_ptr<TaskInput> input;
  {
    std::shared_lock lock(taskMu);
    auto it = commandTasks.find(req.TaskID);
    if (it == commandTasks.end()) return Error("task not found: " + req.TaskID);
    if (taskOver(it->second->Status)) {
      return Error("task has finished, its input is closed; current status: " + it->second->Status);
    }
    // This pointer outlives the lock, so a write that waits on a slow task does not hold taskMu.
    input = taskInputOf(req.TaskID);
    if (!input) {
      return Error("task is not interactive: its stdin is empty (start it with interactive set to true)");
    }
  }
  const auto until =
      std::min(std::chrono::steady_clock::now() + std::chrono::seconds(kTaskInputTimeout), ctx.Deadline());
  // An empty input gets here just to close: zero bytes, no error, straight on to Close.
  InputWritten written = req.Input.empty() ? InputWritten{} : input->Write(req.Input, until);
  if (written.closed) return *written.error;
  if (written.error) {
    std::string why = written.error->message();
    // The deadline was the earlier of two limits, and ctx.Err() tells them apart: ok means the
    // input timeout ran out, otherwise the call's own end is reported.
    if (written.timedOut) {
      Status stopped = ctx.Err();
      why = stopped.ok() ? "the task did not read its input within " + std::to_string(kTaskInputTimeout) + " s"
                         : stopped.error().message();
    }
    logger.Warn("task input not written", {{"task_id", req.TaskID}, {"bytes_written", written.bytes}, {"error", why}});
    // Bytes already in the pipe stay there, so the count tells the client where to resume: after
    // 4096 of 10000, from byte 4096. Returning here also leaves the input open even when Close was
    // requested.
    return Error(why + ": " + std::to_string(written.bytes) + " of " + std::to_string(req.Input.size()) +
                 " bytes written");
  }
  if (req.Close) {
    if (Status st = input->Close(); !st.ok()) return st.error();
  }
  logger.Info("task input written", {{"task_id", req.TaskID}, {"bytes_written", written.bytes}, {"closed", req.Close}});
  std::string message = req.Input.empty() ? "task input closed"
                        : req.Close       ? "input written and task input closed"
                                          : "input written";
  return WriteTaskInputResponse{.Success = true,
                                .Message = std::move(message),
                                .BytesWritten = static_cast<std::int64_t>(written.bytes),
                                .InputClosed = req.Close};
}

}  // namespace harborvault::sandbox
