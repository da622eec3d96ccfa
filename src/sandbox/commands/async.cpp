// Background command tasks: created at once, run on a thread of their own, read and cancelled by
// ID. A cancel stops the command's whole process group and is the task's final status. Output is
// kept as it comes (the newest bytes of each stream), so it can be read while the task runs.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "sandbox/commands/outcome.hpp"
#include "sandbox/commands/task_input.hpp"
#include "sandbox/commands/task_output.hpp"
#include "sandbox/commands/uuid.hpp"
#include "sandbox/constants.hpp"
#include "sandbox/process/run.hpp"
#include "sandbox/service.hpp"

namespace harborvault::sandbox {

using namespace commands;
using namespace confine;
using namespace process;

// Per pending or running task: what a cancel needs to stop it. Dropped when the task finishes.
struct Service::TaskRuntime {
  std::shared_ptr<ProcessCanceller> canceller = std::make_shared<ProcessCanceller>();
  // The write end of an interactive task's stdin; null for a task whose stdin is empty. A write in
  // progress holds its own reference, so the descriptor closes when the task ends and that is done.
  std::shared_ptr<TaskInput> input;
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

}  // namespace

std::shared_ptr<TaskInput> Service::taskInputOf(const std::string& id) const {
  auto it = taskRuntime.find(id);
  return it == taskRuntime.end() ? nullptr : it->second->input;
}

// Caller holds taskMu for writing. The task no longer needs cancelling and joins the retained
// finished tasks, of which only the newest kMaxFinishedTasks stay readable; then the oldest
// finished tasks give up their output until all of it fits the budget again.
void Service::retireTask(const std::string& id) {
  auto task = commandTasks.find(id);
  if (taskRuntime.erase(id) == 0 || task == commandTasks.end()) return;  // already retired
  auto keptBy = [this](const std::string& taskID) -> std::uint64_t {
    auto out = taskOutputs.find(taskID);
    return out == taskOutputs.end() ? 0 : out->second->KeptBytes();
  };
  finishedTaskOrder.push_back(id);
  finishedOutputBytes += keptBy(id);
  while (finishedTaskOrder.size() > kMaxFinishedTasks) {
    if (auto gone = commandTasks.find(finishedTaskOrder.front()); gone != commandTasks.end()) {
      finishedOutputBytes -= keptBy(gone->first);
      taskOutputs.erase(gone->first);
      commandTasks.erase(gone);
    }
    finishedTaskOrder.pop_front();
  }
  for (auto it = finishedTaskOrder.begin();
       finishedOutputBytes > limits.taskOutputBudget && it != finishedTaskOrder.end(); ++it) {
    auto found = commandTasks.find(*it);
    if (found == commandTasks.end()) continue;
    const std::uint64_t size = keptBy(*it);
    if (size == 0) continue;
    finishedOutputBytes -= size;
    taskOutputs.at(*it)->Drop();
    found->second->OutputDropped = true;
  }
}

Result<ExecuteCommandAsyncResponse> Service::ExecuteCommandAsync(const ExecuteCommandAsyncRequest& req) {
  if (req.Command.empty()) return Error("invalid command");
  if (req.PermissionLevel < 0 || req.PermissionLevel > 3) {
    return Error("invalid permission level: " + std::to_string(req.PermissionLevel) + " (must be between 0 and 3)");
  }
  if (Status st =
          checkCommandPermission(req.Command, req.Args ? *req.Args : kNoArgs, req.PermissionLevel, req.Environment);
      !st.ok()) {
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

  util::UniqueFD stdinRead;
  std::shared_ptr<TaskInput> input;
  if (req.Interactive) {
    util::UniqueFD stdinWrite;
    if (Status st = MakeInputPipe(stdinRead, stdinWrite); !st.ok()) {
      return Wrap("failed to create the task's input", st.error());
    }
    input = std::make_shared<TaskInput>(std::move(stdinWrite));
  }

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
    taskOutputs.emplace(task->ID, std::make_shared<TaskOutput>(limits.replyOutputBytes));
    auto runtime = std::make_shared<TaskRuntime>();
    runtime->input = input;
    taskRuntime.emplace(task->ID, std::move(runtime));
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
    std::thread([this, task, req, count, leave, stdinRead = std::move(stdinRead)]() mutable {
      try {
        executeTaskAsync(task, std::move(req), std::move(stdinRead));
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

void Service::executeTaskAsync(std::shared_ptr<CommandTask> task, ExecuteCommandAsyncRequest req,
                               util::UniqueFD stdinRead) {
  std::shared_ptr<ProcessCanceller> canceller;
  std::shared_ptr<TaskOutput> output;
  {
    std::shared_lock lock(taskMu);
    if (auto it = taskRuntime.find(task->ID); it != taskRuntime.end()) canceller = it->second->canceller;
    if (auto it = taskOutputs.find(task->ID); it != taskOutputs.end()) output = it->second;
  }
  if (!canceller) canceller = std::make_shared<ProcessCanceller>();
  if (!output) output = std::make_shared<TaskOutput>(0);
  updateTaskStatus(task->ID, kTaskRunning);

  const std::vector<std::string>& args = req.Args ? *req.Args : kNoArgs;
  std::string workDirAsWritten;
  std::string workDir;
  std::string failure;
  CommandPermissionLevel level;
  {
    std::shared_lock lock(mu);
    level = req.PermissionLevel != 0 ? req.PermissionLevel : permissionLevel;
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
  Result<util::UniqueFD> workDirFd = openWorkDir(workDir, &workDirOutside);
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
  // Nothing is captured at the end: every chunk goes to the task's output as it is read.
  options.maxOutputBytes = 0;
  options.keepTailBytes = 0;
  options.output = [output](bool isStderr, std::string_view data) {
    output->Append(isStderr ? TaskStream::Stderr : TaskStream::Stdout, data);
  };
  options.stdinFd = stdinRead.release();  // RunProcess closes it
  ProcessResult result;
  Result<process::ContainedRun> contained = containRun(level);
  if (workDirFd.ok() && contained.ok()) {
    options.contained = &contained.value();
    result = RunProcess(options, canceller);
  } else {
    if (!workDirFd.ok()) {
      result.runError = workDirFd.error().message();  // not started, as a failed chdir reads
    } else {
      logger.Error("command containment failed", {{"command", req.Command}, {"error", contained.error()}});
      result.runError = contained.error().message();
    }
    util::UniqueFD unused(options.stdinFd);
  }

  const std::int64_t exitCode = exitCodeOf(result);
  const Time endTime = Time::Now();
  Time startTime;
  bool completed;
  {
    std::unique_lock lock(taskMu);
    task->EndTime = endTime;
    task->ExitCode = exitCode;
    task->Error = result.runError.value_or("");
    if (task->Status != kTaskCancelled) task->Status = result.runError ? kTaskFailed : kTaskCompleted;
    completed = task->Status == kTaskCompleted;
    startTime = task->StartTime;
    // Together with the record, so that whoever sees the output finished also sees the end.
    output->Finish();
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
    if (auto out = taskOutputs.find(task->ID); out != taskOutputs.end()) out->second->Finish();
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
  GetCommandTaskResponse resp{.Task = *it->second};
  // The output is the task's once it has ended, as it always was; read_task_output reads it before.
  if (auto out = taskOutputs.find(req.TaskID); out != taskOutputs.end() && out->second->Finished()) {
    resp.Task->Stdout = out->second->Text(TaskStream::Stdout);
    resp.Task->Stderr = out->second->Text(TaskStream::Stderr);
  }
  return resp;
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
