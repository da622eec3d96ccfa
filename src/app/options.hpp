// The harborvault command line: the options, read with exactly the rules of Go's flag package
// (users' scripts were written against them), and the usage and version texts the program prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/config.hpp"
#include "util/logger.hpp"
#include "util/strings.hpp"

namespace harborvault::app {

// The commands' cache directory when -command-cache-dir is not given, inside the sandbox.
inline constexpr std::string_view kDefaultCacheDirName = ".harborvault-cache";

inline constexpr std::string_view kDefaultAllowedOrigins =
    "http://localhost:*,http://127.0.0.1:*,http://[::1]:*,"
    "https://localhost:*,https://127.0.0.1:*,https://[::1]:*";

// Every field starts at its option's default, except sandbox, whose default the caller supplies.
struct Options {
  bool version = false;
  std::string sandbox;
  std::string transport = "stdio";
  std::string httpHost{types::kDefaultHost};
  std::int64_t httpPort = types::kDefaultHTTPPort;
  bool httpEnableSession = true;
  bool httpDisableSession = false;
  std::int64_t httpSessionTimeout = types::kDefaultSessionTimeout;  // seconds
  bool httpEnableSSE = true;
  bool httpDisableSSE = false;
  std::int64_t httpSSEHeartbeat = types::kDefaultHeartbeatInterval;  // seconds
  std::string sseHost{types::kDefaultHost};
  std::int64_t ssePort = types::kDefaultSSEPort;
  std::string allowedOrigins{kDefaultAllowedOrigins};
  // The highest command permission level any client may set or ask for, 0..3.
  std::int64_t maxPermissionLevel = 3;
  // Network clients' credential: the file holding the bearer token (app/auth_setup.hpp), and the
  // operator's explicit choice to serve a non-loopback address without one.
  std::string authTokenFile;
  bool insecureNoAuth = false;
  // Background command tasks: the most that run at once (at least 1), and the bytes of output all
  // finished tasks together keep (0 keeps none).
  std::int64_t maxTasks = types::kDefaultMaxTasks;
  std::int64_t taskOutputBudget = types::kDefaultTaskOutputBudget;
  // What one call may hand back: a reply's encoded bytes on every transport, the bytes of a
  // whole-file read, the entries of a listing or search. Each at least 1.
  std::int64_t maxReplyBytes = types::kDefaultMaxReplyBytes;
  std::int64_t maxReadBytes = types::kDefaultMaxReadBytes;
  std::int64_t maxEntries = types::kDefaultMaxEntries;
  // Bounds of the serving side: the largest request body the network transports read, tool calls
  // running at once, the seconds in-flight calls get to answer at a stop, requests per minute per
  // client address (0: no limit), and whether X-Forwarded-For / X-Real-IP name that client.
  std::int64_t httpMaxBodyBytes = types::kDefaultMaxBodyBytes;
  std::int64_t maxConcurrentCalls = types::kDefaultMaxConcurrentCalls;
  std::int64_t shutdownGrace = types::kDefaultShutdownGrace;
  std::int64_t rateLimit = 0;
  bool trustProxyHeaders = false;
  // The HTTP transport's deadlines, in seconds: reading one request, each write to a client (one
  // that stops reading is dropped), and a kept-alive connection's wait for its next request.
  std::int64_t httpReadTimeout = types::kDefaultReadTimeout;
  std::int64_t httpWriteTimeout = types::kDefaultWriteTimeout;
  std::int64_t httpIdleTimeout = types::kDefaultIdleTimeout;
  // The tools clients see (app/tool_choice.hpp): -tools and -disable-tools are comma-separated
  // tool names or groups (-tools without an item: every tool); -read-only keeps the readers only.
  std::string enableTools;
  std::string disableTools;
  bool readOnly = false;
  // The least severe log line written: debug, info, warn or error. The audit trail is written
  // whatever it says.
  std::string logLevel = "info";
  // Print the tools the options choose as a Markdown table, and exit.
  bool listTools = false;
  // What the kernel holds every command to (sandbox/process/contain.hpp): containment on or off,
  // the network on or off, what commands read (all, or system: only the system's trees and their
  // own places), extra writable trees (comma-separated, absolute), and the directory per-user
  // caches go to (empty: kDefaultCacheDirName inside the sandbox).
  std::string commandContainment = "on";
  std::string commandNetwork = "on";
  std::string commandRead = "all";
  std::string commandWritable;
  std::string commandCacheDir;
  // The server confines its own writes to where its commands may write (with command containment
  // on): a fault in its own path handling then cannot write elsewhere either.
  std::string selfContainment = "on";

  // A disable option wins over its enable option, whatever their order on the command line.
  bool SessionManagementEnabled() const { return httpEnableSession && !httpDisableSession; }
  bool SSEEnabled() const { return httpEnableSSE && !httpDisableSSE; }

  bool operator==(const Options&) const = default;
};

enum class ParseOutcome {
  kRun,    // options holds the values to run with
  kHelp,   // -h or -help: write UsageText to standard error, exit 0
  kError,  // write error, "\n" and UsageText to standard error, exit 2
};

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kRun;
  Options options;
  std::string error;  // kError only: one line, without its newline
};

// args are the arguments after the program name. Parsing stops at the first argument that is not
// an option (or after "--"); whatever follows is ignored.
ParseResult ParseOptions(const std::vector<std::string>& args, const std::string& defaultSandbox);

// Go's default usage: "Usage of <program>:" and the options in name order with their help texts.
std::string UsageText(std::string_view program, const std::string& defaultSandbox);

struct BuildInfo {
  std::string_view version;
  std::string_view gitCommit;
  std::string_view buildTime;
  std::string_view compiler;
  std::string_view os;
  std::string_view arch;
};

// The values generated into app/build_info.hpp for this build.
BuildInfo CurrentBuild();

// The five lines -version prints to standard output, final newline included.
std::string VersionText(const BuildInfo& build = CurrentBuild());

// The version a build reports: an untagged development build ("dev") reports 1.0.1.
std::string ReportedVersion(std::string_view version);

// The comma-separated allowed-origins value as a list: entries trimmed of white space (as Go's
// strings.TrimSpace does), empty entries dropped.
std::vector<std::string> SplitOrigins(std::string_view commaList);
// Any comma-separated option value read the same way (-tools, -disable-tools).
std::vector<std::string> SplitList(std::string_view commaList);

// The -log-level value as the logger's level; nothing for a name that is not one of the four.
std::optional<LogLevel> ParseLogLevel(std::string_view name);

using util::Quote;

}  // namespace harborvault::app
