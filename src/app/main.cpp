#include "app/main.hpp"

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/auth_setup.hpp"
#include "app/containment_setup.hpp"
#include "app/options.hpp"
#include "app/tool_choice.hpp"
#include "app/tool_list.hpp"
#include "app/transport_task.hpp"
#include "sandbox/process/tree.hpp"
#include "sandbox/service.hpp"
#include "tools/table.hpp"
#include "types/pretouch.hpp"
#include "util/logger.hpp"

namespace harborvault::app {
namespace {

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

Result<Logger> initLogger(LogLevel minLevel) {
  // Production settings: JSON lines on standard error, the chosen level and up, 100/100 sampling
  // per second, caller on, stack traces from Error.
  return NewLogger(LoggerOptions{.minLevel = minLevel});
}

// The sandbox option made absolute against the current directory (empty names the directory
// itself) and cleaned.
Result<std::string> absoluteSandbox(const std::string& option) {
  if (!option.empty() && option[0] == '/') return sandbox::confine::CleanPath(option);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    return FromErrorCode(std::error_code(errno, std::generic_category()));
  }
  return sandbox::confine::JoinPath(cwd, option);
}

// The transport's graceful end after a stop: it stops accepting, ends its event streams and gives
// the calls in flight up to grace to answer. Waits a little past the grace for it to get there,
// never longer; a second stop signal ends the wait at once.
void awaitTransport(int sigFd, ErrorQueue& errors, std::chrono::seconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace + std::chrono::seconds(1);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd fds[2] = {{sigFd, POLLIN, 0}, {errors.Fd(), POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX))) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0 || fds[1].revents != 0) return;
  }
}

const char* signalName(int sig) { return sig == SIGINT ? "interrupt" : sig == SIGTERM ? "terminated" : "signal"; }

// Ends the process without running static destructors: the transport task may still be working
// and must not see its objects destroyed under it.
[[noreturn]] void endProcess(const Logger& logger, int status) {
  logger.Sync();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int Main(int argc, char** argv) {
  const std::string defaultSandbox = sandbox::GetDefaultSandboxDir();
  ParseResult parsed = ParseOptions(std::vector<std::string>(argv + 1, argv + argc), defaultSandbox);
  const char* program = argc > 0 ? argv[0] : "harborvault";
  if (parsed.outcome == ParseOutcome::kError) {
    writeStderr(parsed.error + "\n" + UsageText(program, defaultSandbox));
    return 2;
  }
  if (parsed.outcome == ParseOutcome::kHelp) {
    writeStderr(UsageText(program, defaultSandbox));
    return 0;
  }
  // The table's names and groups are the same whatever the sandbox, so the choice of tools is
  // checked against a table bound to a service that is never used: a mistyped name then stops the
  // start-up with the other bad values, before anything is logged or created.
  {
    sandbox::Service unused("", "", Logger{});
    Result<std::vector<tools::Tool>> chosen = ChooseTools(tools::Table(unused), parsed.options);
    if (!chosen.ok()) {
      writeStderr(chosen.error().message() + "\n" + UsageText(program, defaultSandbox));
      return 2;
    }
    if (parsed.options.listTools) {
      std::cout << ToolListMarkdown(chosen.value()) << std::flush;
      return std::cout ? 0 : 1;
    }
  }
  // Large payloads (file contents, replies) are short-lived: keep them in their own mappings so that
  // freeing one gives the memory back to the system instead of growing the heap for good.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  const Options& options = parsed.options;
  if (options.version) {
    std::cout << VersionText() << std::flush;
    return 0;
  }

  // Read the token from the environment once and take it out, before any thread starts, so that
  // the commands the server runs do not inherit it. The kernel shows the environment the process
  // started with (/proc/<pid>/environ), whatever unsetenv leaves, so the value is also wiped where
  // it lies.
  std::optional<std::string> envToken;
  if (char* v = std::getenv(std::string(kAuthTokenEnv).c_str()); v != nullptr) {
    envToken = v;
    std::memset(v, 0, std::strlen(v));
  }
  ::unsetenv(std::string(kAuthTokenEnv).c_str());

  // Block the stop signals before any thread starts, so that they are only ever taken by the main
  // flow's signal descriptor below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A client that goes away must not kill the server through a write to a closed pipe or socket.
  signal(SIGPIPE, SIG_IGN);

  Result<Logger> made = initLogger(ParseLogLevel(options.logLevel).value_or(LogLevel::Info));
  if (!made.ok()) {
    writeStderr("Failed to initialize logger: failed to initialize logger: " + made.error().message() + "\n");
    return 1;
  }
  const Logger logger = made.value();
  const BuildInfo build = CurrentBuild();
  const std::string reported = ReportedVersion(build.version);
  const std::string osArch = std::string(build.os) + "/" + std::string(build.arch);
  logger.Info("starting MCP server", {{"name", "harborvault"},
                                      {"version", reported},
                                      {"git_commit", build.gitCommit},
                                      {"build_time", build.buildTime},
                                      {"compiler_version", build.compiler},
                                      {"os_arch", osArch},
                                      {"sandbox_dir", options.sandbox},
                                      {"transport", options.transport}});

  // Refused before anything is created: a server that would expose every tool must not start.
  Result<AuthSetup> auth = ResolveAuth(options, envToken);
  if (!auth.ok()) logger.Fatal("failed to set up authentication", {{"error", auth.error()}});
  if (auth->insecure) {
    logger.Warn(
        "serving a non-loopback address without authentication (-insecure-no-auth): anyone who can reach it "
        "can call every tool, commands included",
        {{"transport", options.transport}, {"host", auth->listenHost}});
  } else if (!auth->token.empty()) {
    logger.Info("bearer token authentication enabled", {{"source", auth->source}});
  }

  logger.Info("preheating JSON structures", {{"json_library", types::kJSONLibrary}});
  types::PretouchResult warm = types::PretouchAll();
  if (warm.failed > 0) {
    logger.Warn("some types failed to preheat",
                {{"failed_count", static_cast<std::int64_t>(warm.failed)}, {"error", *warm.first}});
  } else {
    logger.Info("JSON structures preheated successfully");
  }

  Result<std::string> sandboxDir = absoluteSandbox(options.sandbox);
  if (!sandboxDir.ok()) {
    logger.Fatal("failed to get absolute path of sandbox directory", {{"error", sandboxDir.error()}});
  }
  Result<std::shared_ptr<sandbox::Service>> service = sandbox::NewService(sandboxDir.value(), logger);
  if (!service.ok()) logger.Fatal("failed to create sandbox service", {{"error", service.error()}});
  logger.Info("sandbox service initialized", {{"sandbox_dir", sandboxDir.value()}});
  logger.Info("path resolver", {{"resolver", sandbox::confine::ResolverName(service.value()->PathResolver())}});
  service.value()->SetMaxPermissionLevel(options.maxPermissionLevel);
  sandbox::CommandLimits limits = service.value()->GetCommandLimits();
  limits.maxRunningTasks = static_cast<std::size_t>(options.maxTasks);
  limits.taskOutputBudget = static_cast<std::uint64_t>(options.taskOutputBudget);
  service.value()->SetCommandLimits(limits);
  service.value()->SetLimits({.MaxReadBytes = options.maxReadBytes, .MaxEntries = options.maxEntries});
  Result<std::shared_ptr<sandbox::process::Containment>> containment =
      SetUpContainment(options, sandboxDir.value(), logger);
  if (!containment.ok()) logger.Fatal("failed to set up command containment", {{"error", containment.error()}});
  service.value()->SetContainment(containment.value());
  // Now, while this is the only thread: the kernel applies it to the threads started later.
  if (ConfineServer(options, *containment.value(), logger)) service.value()->SetKeepRoot(true);
  // Before any command runs: what a command starts stays this process's descendant even when its
  // parent dies, so that a cancel, a timeout or this process's exit can find and kill it.
  if (Status st = sandbox::process::BecomeSubreaper(); !st.ok()) {
    logger.Warn("cannot adopt orphaned command processes", {{"error", st.error()}});
  }

  Result<PreparedTools> tools = PrepareTools(*service.value(), logger, reported, options);
  if (!tools.ok()) logger.Fatal("failed to register MCP tools", {{"error", tools.error()}});
  service.value()->startSystemSampling();

  std::stop_source stop;
  auto errors = std::make_shared<ErrorQueue>();
  int sigFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (sigFd < 0) {
    logger.Fatal("server error", {{"error", FromErrorCode(std::error_code(errno, std::generic_category()))}});
  }
  StartTransportTask(
      TransportTaskInput{options, logger, service.value(), tools.value(), stop.get_token(), std::move(auth->token)},
      errors);

  while (true) {
    pollfd fds[2] = {{sigFd, POLLIN, 0}, {errors->Fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(sigFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        logger.Info("received signal, shutting down", {{"signal", signalName(static_cast<int>(info.ssi_signo))}});
        stop.request_stop();
        awaitTransport(sigFd, *errors, std::chrono::seconds(options.shutdownGrace));
        break;
      }
    }
    if (fds[1].revents & POLLIN) {
      std::optional<Status> ended = errors->TryTake();
      if (!ended) continue;
      if (!ended->ok()) {
        sandbox::process::KillAllDescendants();
        logger.Fatal("server error", {{"error", ended->error()}});
      }
      break;
    }
  }
  logger.Info("MCP server stopped");
  stop.request_stop();
  // Whatever the way out (a stop signal or the transport's end), no command outlives the server.
  sandbox::process::KillAllDescendants();
  endProcess(logger, 0);
}

}  // namespace harborvault::app
