// Background command tasks: created at once, run on a thread of their own, read and cancelled by
// ID. A cancel stops the command's whole process group and is the task's final status.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "sandbox/command_uuid.hpp"
#include "sandbox/command_outcome.hpp"
#include "sandbox/constants.hpp"
#include "sandbox/process.hpp"
#include "sandbox/service.hpp"

namespace harborvault::sandbox {

// Per pending or running task: what a cancel needs to stop it. Dropped when the task finishes.
struct Service::TaskRuntime {
  std::shared_ptr<ProcessCanceller> canceller = std::make_shared<ProcessCanceller>();
};

struct Service::TaskGate {
  struct Count {
    std::mutex m;
    std::condition_variable cv;
    std::size_t live = 0;
  };
  // Shared with every thread, so that the last thread can still signal after the wait is over.
  std::shared_ptr<Count> count = std::make_shared<Count>();
};

namespace {

// Finished tasks kept for reading; pending and running ones are never dropped.
constexpr std::size_t kMaxFinishedTasks = 1000;

const std::vector<std::string> kNoArgs;

std::uint64_t outputSize(const CommandTask& task) { return task.Stdout.size() + task.Stderr.size(); }

}  // namespace

// Caller holds taskMu for writing. The task no longer needs cancelling and joins the retained
// finished tasks, of which only the newest kMaxFinishedTasks stay readable; then the oldest
// finished tasks give up their output until all of it fits the budget again.
void Service::retireTask(const std::string& id) {
  auto task = commandTasks.find(id);
  if (taskRuntime.erase(id) == 0 || task == commandTasks.end()) return;  // already retired
  finishedTaskOrder.push_back(id);
  finishedOutputBytes += outputSize(*task->second);
  while (finishedTaskOrder.size() > kMaxFinishedTasks) {
    if (auto gone = commandTasks.find(finishedTaskOrder.front()); gone != commandTasks.end()) {
      finishedOutputBytes -= outputSize(*gone->second);
      commandTasks.erase(gone);
    }
    finishedTaskOrder.pop_front();
  }
  for (auto it = finishedTaskOrder.begin();
       finishedOutputBytes > limits.taskOutputBudget && it != finishedTaskOrder.end(); ++it) {
    auto found = commandTasks.find(*it);
    if (found == commandTasks.end()) continue;
    CommandTask& old = *found->second;
    const std::uint64_t size = outputSize(old);
    if (size == 0) continue;
    finishedOutputBytes -= size;
    // Assigned afresh rather than cleared, so that the memory goes with the text.
    old.Stdout = std::string();
    old.Stderr = std::string();
    old.OutputDropped = true;
  }
}

Result<ExecuteCommandAsyncResponse> Service::ExecuteCommandAsync(const ExecuteCommandAsyncRequest& req) {
  if (req.Command.empty()) return Error("invalid command");
  if (req.PermissionLevel < 0 || req.PermissionLevel > 3) {
    return Error("invalid permission level: " + std::to_string(req.PermissionLevel) + " (must be between 0 and 3)");
  }
  if (Status st = checkCommandPermission(req.Command, req.Args ? *req.Args : kNoArgs, req.PermissionLevel); !st.ok()) {
    return st.error();
  }
  bool blacklisted;
  {
    std::shared_lock lock(mu);
    blacklisted = isCommandBlacklisted(req.Command);
  }
  if (blacklisted) {
    logger.Warn("blocked blacklisted command", {{"command", req.Command}});
    return Error("command is blacklisted");
  }

  auto task = std::make_shared<CommandTask>();
  task->ID = NewUUID();
  task->Command = req.Command;
  task->Args = req.Args;
  task->WorkDir = req.WorkDir;
  task->Status = kTaskPending;
  task->User = req.User;
  task->PermissionLevel = req.PermissionLevel;
  task->Environment = req.Environment;

  std::shared_ptr<TaskGate::Count> count;
  {
    std::unique_lock lock(taskMu);
    // Pending and running tasks hold a runtime entry until they are retired.
    if (taskRuntime.size() >= limits.maxRunningTasks) {
      logger.Warn("too many running tasks", {{"command", req.Command}, {"limit", limits.maxRunningTasks}});
      return Error("too many running tasks: " + std::to_string(limits.maxRunningTasks) +
                   " (the limit); wait for one to finish or cancel one");
    }
    commandTasks.emplace(task->ID, task);
    taskRuntime.emplace(task->ID, std::make_shared<TaskRuntime>());
    if (!taskGate) {
      taskGate = std::shared_ptr<TaskGate>(new TaskGate, [this](TaskGate* gate) {
        {
          std::unique_lock tasksLock(taskMu);
          for (auto& [id, runtime] : taskRuntime) runtime->canceller->Cancel();
        }
        {
          std::unique_lock countLock(gate->count->m);
          gate->count->cv.wait(countLock, [gate] { return gate->count->live == 0; });
        }
        delete gate;
      });
    }
    count = taskGate->count;
  }
  {
    std::lock_guard lock(count->m);
    ++count->live;
  }
  auto leave = [](const std::shared_ptr<TaskGate::Count>& c) {
    {
      std::lock_guard lock(c->m);
      --c->live;
    }
    c->cv.notify_all();
  };
  try {
    std::thread([this, task, req, count, leave]() mutable {
      try {
        executeTaskAsync(task, std::move(req));
      } catch (const std::exception& e) {
        // Nothing may escape a detached thread (it would end the server); the task says what broke.
        failTask(task, e.what());
      }
      leave(count);
    }).detach();
  } catch (const std::system_error& e) {
    leave(count);
    failTask(task, Wrap("failed to start background task", std::error_code(e.code())).message());
  }

  logger.Info("async command task created",
              {{"task_id", task->ID}, {"command", req.Command}, {"args", req.Args ? *req.Args : kNoArgs}});
  return ExecuteCommandAsyncResponse{.TaskID = task->ID, .Message = "command task created successfully"};
}

void Service::executeTaskAsync(std::shared_ptr<CommandTask> task, ExecuteCommandAsyncRequest req) {
  std::shared_ptr<ProcessCanceller> canceller;
  {
    std::shared_lock lock(taskMu);
    if (auto it = taskRuntime.find(task->ID); it != taskRuntime.end()) canceller = it->second->canceller;
  }
  if (!canceller) canceller = std::make_shared<ProcessCanceller>();
  updateTaskStatus(task->ID, kTaskRunning);

  const std::vector<std::string>& args = req.Args ? *req.Args : kNoArgs;
  std::string workDirAsWritten;
  std::string workDir;
  std::string failure;
  {
    std::shared_lock lock(mu);
    workDirAsWritten = req.WorkDir.empty() ? currentWorkDir : req.WorkDir;
    Result<std::string> resolved = validatePath(workDirAsWritten);
    if (!resolved.ok()) {
      failure = resolved.error().message();
    } else if (isDirectoryBlacklisted(resolved.value())) {
      failure = "directory is blacklisted";
    } else if (Status st = validateCommandPaths(req.Command, args, resolved.value()); !st.ok()) {
      failure = st.error().message();
    } else {
      workDir = std::move(resolved.value());
    }
  }
  if (!failure.empty()) return failTask(task, failure);
  bool workDirOutside = false;
  Result<fileops::UniqueFD> workDirFd = openWorkDir(workDir, &workDirOutside);
  if (workDirOutside) return failTask(task, workDirFd.error().message());

  ProcessOptions options;
  options.program = req.Command;
  options.args = args;
  options.workDir = workDir;
  options.workDirFd = workDirFd.ok() ? workDirFd->get() : -1;
  const auto now = std::chrono::steady_clock::now();
  // A negative timeout is a deadline already passed: the process is never started.
  options.deadline = req.Timeout < 0
                      ? now
                      : now + std::chrono::seconds(req.Timeout == 0 ? kDefaultCommandTimeout
                                                                    : std::min(req.Timeout, kMaxCommandTimeout));
  if (req.Environment && !req.Environment->empty()) {
    // Exactly the client's variables; the program itself is still found on the server's PATH.
    std::vector<std::string> env;
    env.reserve(req.Environment->size());
    for (const auto& [name, value] : *req.Environment) env.push_back(name + "=" + value);
    options.environment = std::move(env);
  }
  boundOutput(options, GetCommandLimits().replyOutputBytes);
  ProcessResult result;
  if (workDirFd.ok()) {
    result = RunProcess(options, canceller);
  } else {
    result.runError = workDirFd.error().message();  // not started, as a failed chdir reads
  }

  const std::int64_t exitCode = exitCodeOf(result);
  const Time endTime = Time::Now();
  Time startTime;
  bool completed;
  {
    std::unique_lock lock(taskMu);
    task->EndTime = endTime;
    task->Stdout = outputText(result.stdoutText, result.stdoutTail, result.stdoutOmitted);
    task->Stderr = outputText(result.stderrText, result.stderrTail, result.stderrOmitted);
    task->ExitCode = exitCode;
    task->Error = result.runError.value_or("");
    if (task->Status != kTaskCancelled) task->Status = result.runError ? kTaskFailed : kTaskCompleted;
    completed = task->Status == kTaskCompleted;
    startTime = task->StartTime;
    retireTask(task->ID);
  }
  addCommandHistory(createHistoryEntry(req.Command, req.Args, workDirAsWritten, exitCode, completed, startTime, endTime,
                                       req.User, req.PermissionLevel, req.Environment));
}

void Service::updateTaskStatus(const std::string& taskID, const CommandTaskStatus& status) {
  std::unique_lock lock(taskMu);
  auto it = commandTasks.find(taskID);
  if (it == commandTasks.end()) return;
  CommandTask& task = *it->second;
  // A cancel is the client's last word on the status; the background task still records what
  // happened (times, output, exit code) but leaves "cancelled" standing.
  if (task.Status != kTaskCancelled) task.Status = status;
  // Set together with the status, so that no reader sees a running task without a start time.
  if (status == kTaskRunning) task.StartTime = Time::Now();
}

void Service::failTask(const std::shared_ptr<CommandTask>& task, const std::string& text) {
  {
    std::unique_lock lock(taskMu);
    task->EndTime = Time::Now();
    task->Error = text;
    task->ExitCode = -1;
    if (task->Status != kTaskCancelled) task->Status = kTaskFailed;
    retireTask(task->ID);
  }
  // ID and command never change after creation: readable without the lock.
  logger.Error("async command task failed", {{"task_id", task->ID}, {"command", task->Command}, {"error", text}});
}

void Service::SetCommandLimits(const CommandLimits& newLimits) {
  std::unique_lock lock(taskMu);
  limits = newLimits;
  logger.Info("command limits set", {{"max_tasks", limits.maxRunningTasks},
                                     {"task_output_budget", limits.taskOutputBudget},
                                     {"reply_output_bytes", limits.replyOutputBytes}});
}

CommandLimits Service::GetCommandLimits() const {
  std::shared_lock lock(taskMu);
  return limits;
}

Result<GetCommandTaskResponse> Service::GetCommandTask(const GetCommandTaskRequest& req) const {
  if (req.TaskID.empty()) return Error("task_id is required");
  std::shared_lock lock(taskMu);
  auto it = commandTasks.find(req.TaskID);
  if (it == commandTasks.end()) return Error("task not found: " + req.TaskID);
  return GetCommandTaskResponse{.Task = *it->second};
}

Result<OperationResponse> Service::CancelCommandTask(const CancelCommandTaskRequest& req) {
  if (req.TaskID.empty()) return Error("task_id is required");
  std::unique_lock lock(taskMu);
  auto it = commandTasks.find(req.TaskID);
  if (it == commandTasks.end()) return Error("task not found: " + req.TaskID);
  CommandTask& task = *it->second;
  if (task.Status != kTaskPending && task.Status != kTaskRunning) {
    return Error("task cannot be cancelled, current status: " + task.Status);
  }
  task.Status = kTaskCancelled;
  task.EndTime = Time::Now();
  task.ExitCode = -1;  // what the killed process will report; its thread records the real end
  // Only a write to an eventfd: the task's own thread kills the group and reaps it.
  if (auto rt = taskRuntime.find(req.TaskID); rt != taskRuntime.end()) rt->second->canceller->Cancel();
  logger.Info("command task cancelled", {{"task_id", req.TaskID}});
  return OperationResponse{.Success = true, .Message = "task cancelled successfully"};
}

}  // namespace harborvault::sandbox
