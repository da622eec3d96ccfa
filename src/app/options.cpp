/*
 * Turns the command line into an Options value, following the conventions of Go's flag package,
 * and prints the matching usage and version texts. One table, kDefinitions, drives both
 * directions: ParseOptions looks a name up there and writes through the member pointer it finds,
 * while UsageText walks the same rows and reads the defaults through those pointers. Values pass
 * the checks in kFloors and kChoices before they are stored. The number helpers work in layers,
 * parseInt taking the sign, parseUint the base and digits, and underscoreOK the separators. The
 * remaining functions split comma lists and name log levels for later start-up steps.
 */
#include "app/options.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <optional>

#include "app/build_info.hpp"
#include "util/strings.hpp"

namespace harborvault::app {
namespace {

// Selects which of the three member pointers in a Definition is set, and whether an option may
// stand without a value.
enum class Kind { kBool, kString, kInt };

// One option. The member it sets decides its kind, and its default is that member's initial
// value in Options, so the parser and the usage text cannot disagree about either.
struct Definition {
  // Stored without dashes, since ParseOptions strips one or two of them before the lookup.
  std::string_view name;
  Kind kind;
  // Exactly one of these three pointers is set by the option() overloads, the one that kind names.
  // Code must test kind before using a pointer, because the other two are null.
  bool Options::*boolField = nullptr;
  std::string Options::*stringField = nullptr;
  std::int64_t Options::*intField = nullptr;
  std::string_view help;
};

// The overload is chosen by the type of the member pointer, so a table row cannot state a kind
// that differs from its field. A member of a type other than bool, std::string or std::int64_t
// needs a new overload and a new Kind.
constexpr Definition option(std::string_view name, bool Options::*field, std::string_view help) {
  return {.name = name, .kind = Kind::kBool, .boolField = field, .help = help};
}
constexpr Definition option(std::string_view name, std::string Options::*field, std::string_view help) {
  return {.name = name, .kind = Kind::kString, .stringField = field, .help = help};
}
constexpr Definition option(std::string_view name, std::int64_t Options::*field, std::string_view help) {
  return {.name = name, .kind = Kind::kInt, .intField = field, .help = help};
}

// The order of rows is free: lookup goes by name and the usage text sorts its own list. A new
// option needs a row here and a member in Options; a limit on its value goes into kFloors or
// kChoices.
constexpr std::array kDefinitions = {
    option("version", &Options::version, "显示版本信息 / Show version information"),
    option("sandbox", &Options::sandbox, "沙箱目录路径 / Sandbox directory path"),
    option("transport", &Options::transport, "传输类型: stdio, http, sse / Transport type: stdio, http, sse"),
    option("http-host", &Options::httpHost, "HTTP监听地址 / HTTP listen address"),
    option("http-port", &Options::httpPort, "HTTP监听端口 / HTTP listen port"),
    option("http-enable-session", &Options::httpEnableSession, "启用会话管理 / Enable session management"),
    option("http-disable-session", &Options::httpDisableSession, "禁用会话管理 / Disable session management"),
    option("http-session-timeout", &Options::httpSessionTimeout, "会话超时(秒) / Session timeout (seconds)"),
    option("http-enable-sse", &Options::httpEnableSSE, "启用SSE流 / Enable SSE streaming"),
    option("http-disable-sse", &Options::httpDisableSSE, "禁用SSE流 / Disable SSE streaming"),
    option("http-sse-heartbeat", &Options::httpSSEHeartbeat, "SSE心跳间隔(秒) / SSE heartbeat interval (seconds)"),
    option("sse-host", &Options::sseHost, "SSE监听地址 / SSE listen address"),
    option("sse-port", &Options::ssePort, "SSE监听端口 / SSE listen port"),
    option("allowed-origins", &Options::allowedOrigins,
           "允许的浏览器来源(逗号分隔) / Allowed browser origins (comma-separated)"),
    option("max-permission-level", &Options::maxPermissionLevel,
           "客户端可设置的最高命令权限级别(0-3) / Highest command permission level clients may use (0-3)"),
    option("auth-token-file", &Options::authTokenFile,
           "访问令牌文件(HTTP/SSE客户端须以Bearer令牌发送) / File holding the bearer token HTTP and SSE "
           "clients must send (or set HARBORVAULT_AUTH_TOKEN)"),
    option("insecure-no-auth", &Options::insecureNoAuth,
           "允许在非回环地址上无令牌监听(不安全) / Serve a non-loopback address without a token (insecure)"),
    option("max-tasks", &Options::maxTasks,
           "同时运行的后台命令任务上限 / Most background command tasks running at once"),
    option("task-output-budget", &Options::taskOutputBudget,
           "已结束任务共保留的输出字节数 / Bytes of output all finished tasks keep together"),
    option("max-reply-bytes", &Options::maxReplyBytes,
           "单个回复编码后的最大字节数 / Largest reply, in encoded bytes, on any transport"),
    option("max-read-bytes", &Options::maxReadBytes,
           "read_file可读取的最大文件字节数 / Largest file, in bytes, read_file reads whole"),
    option("max-entries", &Options::maxEntries,
           "list_directory和search_files返回的最多条目数 / Most entries list_directory and search_files answer"),
    option("http-max-body-bytes", &Options::httpMaxBodyBytes,
           "HTTP/SSE请求体上限(字节) / Largest request body the HTTP and SSE transports accept (bytes)"),
    option("max-concurrent-calls", &Options::maxConcurrentCalls,
           "同时运行的工具调用上限 / Tool calls that run at once; more wait in a bounded queue"),
    option("shutdown-grace", &Options::shutdownGrace,
           "停止时等待进行中调用的秒数 / Seconds in-flight calls get to answer when the server stops"),
    option("rate-limit", &Options::rateLimit,
           "每个客户端地址每分钟请求上限(0为不限) / Requests per minute per client address on HTTP and SSE (0: "
           "no limit)"),
    option("trust-proxy-headers", &Options::trustProxyHeaders,
           "以X-Forwarded-For/X-Real-IP识别客户端 / Let X-Forwarded-For and X-Real-IP name the client (behind "
           "a proxy)"),
    option("http-read-timeout", &Options::httpReadTimeout,
           "读取一个HTTP请求的时限(秒) / Seconds a client has to send one HTTP request, body included"),
    option("http-write-timeout", &Options::httpWriteTimeout,
           "每次HTTP写入的时限(秒),停止读取的客户端被断开 / Seconds each HTTP write may take; a client that "
           "stops reading is dropped"),
    option("http-idle-timeout", &Options::httpIdleTimeout,
           "保持连接等待下一个请求的时限(秒) / Seconds a kept-alive HTTP connection waits for its next request"),
    option("tools", &Options::enableTools,
           "启用的工具或组(逗号分隔,默认全部) / Tools or groups clients see, comma-separated (default: all); groups: "
           "files, commands, tasks, download, system"),
    option("disable-tools", &Options::disableTools,
           "禁用的工具或组(逗号分隔) / Tools or groups to leave out, comma-separated"),
    option("read-only", &Options::readOnly, "只提供只读工具 / Serve only the tools that change nothing"),
    option("log-level", &Options::logLevel,
           "写入的最低日志级别: debug, info, warn, error(审计日志总是写入) / Least severe log level written: "
           "debug, info, warn, error (the audit trail is always written)"),
    option("command-containment", &Options::commandContainment,
           "命令由内核限制在沙箱内: on, off / Kernel containment of every command and task: on, off"),
    option("command-network", &Options::commandNetwork,
           "命令可否使用网络: on, off / Whether commands may use the network: on, off"),
    option("command-read", &Options::commandRead,
           "命令可读取的范围: all, system(仅系统目录与沙箱) / What commands may read: all, system (only the "
           "system's trees and the sandbox)"),
    option("command-writable", &Options::commandWritable,
           "命令另可写入的目录(逗号分隔,绝对路径) / More directories commands may write, comma-separated absolute "
           "paths"),
    option("command-cache-dir", &Options::commandCacheDir,
           "命令的缓存目录(默认沙箱内的 .harborvault-cache) / Directory for commands' per-user caches (default: "
           ".harborvault-cache in the sandbox)"),
    option("self-containment", &Options::selfContainment,
           "服务器自身只写沙箱与命令目录: on, off / The server itself writes only where its commands may: on, off"),
    option("list-tools", &Options::listTools,
           "以Markdown表格列出所选工具后退出 / Print the chosen tools as a Markdown table and exit"),
};

// The lowest value each bounded integer option takes; the message says why a lower one is refused.
struct Floor {
  // Matched against the definition's intField, so a row applies to the option that sets this
  // member, whatever that option is called.
  std::int64_t Options::*field;
  std::int64_t least;
  std::string_view rule;
};
// Only lower bounds fit here. max-permission-level also has an upper one and is therefore checked
// separately in ParseOptions.
constexpr std::array kFloors = {
    Floor{&Options::maxTasks, 1, "must be at least 1"},
    Floor{&Options::taskOutputBudget, 0, "must not be negative"},
    Floor{&Options::maxReplyBytes, 1, "must be at least 1"},
    Floor{&Options::maxReadBytes, 1, "must be at least 1"},
    Floor{&Options::maxEntries, 1, "must be at least 1"},
    Floor{&Options::httpMaxBodyBytes, 1, "must be at least 1"},
    Floor{&Options::maxConcurrentCalls, 1, "must be at least 1"},
    Floor{&Options::shutdownGrace, 0, "must not be negative"},
    Floor{&Options::rateLimit, 0, "must not be negative"},
    Floor{&Options::httpReadTimeout, 1, "must be at least 1"},
    Floor{&Options::httpWriteTimeout, 1, "must be at least 1"},
    Floor{&Options::httpIdleTimeout, 1, "must be at least 1"},
};

// String options that take one of a few words.
struct Choice {
  std::string Options::*field;
  std::string_view words;  // as the refusal lists them
  // Has room for exactly two words. Keep it in step with words by hand: this array decides, words
  // is only shown to the user.
  std::array<std::string_view, 2> allowed;
};
constexpr std::array kChoices = {
    Choice{&Options::commandContainment, "on, off", {"on", "off"}},
    Choice{&Options::commandNetwork, "on, off", {"on", "off"}},
    Choice{&Options::commandRead, "all, system", {"all", "system"}},
    Choice{&Options::selfContainment, "on, off", {"on", "off"}},
};

// Matches the whole name and its case; abbreviations are not accepted. The pointer refers to the
// static table and stays valid. Null means unknown, which ParseOptions still has to tell apart
// from a request for help.
const Definition* findDefinition(std::string_view name) {
  for (const Definition& d : kDefinitions) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// strconv.ParseBool.
std::optional<bool> parseBool(std::string_view s) {
  // Only these spellings count: "yes", "on" and "tRUE" give no value, and so does empty text.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// The two failures are kept apart because ParseOptions words them differently, as "parse error"
// and "value out of range".
enum class NumberError { kNone, kSyntax, kRange };

// Sets the bit that separates the cases, so 'X' (0x58) becomes 'x' (0x78). Other characters may
// change too, '_' becoming 0x7f, but no non-letter lands between 'a' and 'z', so the range tests
// that follow remain right.
unsigned char lower(unsigned char c) { return c | ('x' - 'X'); }

// Underscores may only separate digits, or follow a base prefix, and never end the number.
bool underscoreOK(std::string_view s) {
  // Remembers the kind of the previous character, which is all the rule needs: "1_000" passes,
  // "_1" fails at the start, "1__0" at the second underscore and "1_" at the final test.
  char saw = '^';  // '^' start, '0' digit or base prefix, '_' underscore, '!' anything else
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // A prefix counts as a digit, so "0x_1f" is accepted.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    unsigned char c = s[i];
    // The letters a to f are digits only after a hex prefix.
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore must be followed by a digit; anything else right after it breaks the rule.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseUint(s, 0, 64). Like Go, an overflow is reported as soon as it happens, even when
// a later character would have made the text invalid.
NumberError parseUint(std::string_view s0, std::uint64_t& out) {
  if (s0.empty()) return NumberError::kSyntax;
  std::string_view s = s0;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. "0x" alone is too short, falls to the octal
    // branch and fails there, because 'x' is no octal digit.
    unsigned char prefix = s.size() >= 3 ? lower(s[1]) : 0;
    if (prefix == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (prefix == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (prefix == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A bare leading zero means octal: "017" is 15 and "08" is a syntax error. For "0" nothing
      // is left after the zero, the loop does not run and the result is 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // For base 10 this is 1844674407370955162: ten times that is 18446744073709551620, just past the
  // largest value 18446744073709551615. Testing n against it before multiplying finds the overflow
  // without causing one.
  const std::uint64_t cutoff = kMax / base + 1;  // the smallest n for which n*base overflows
  bool underscores = false;
  std::uint64_t n = 0;
  for (unsigned char c : s) {
    unsigned digit;
    if (c == '_') {
      // Underscores are skipped here and only noted. Their placement is judged after the loop, on
      // the text with its prefix, so a range error is reported ahead of a misplaced underscore.
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      // Maps a to z onto 10 to 35 in every base; the comparison with base below then refuses
      // letters that are no digits, such as 'g' in hex or 'a' in decimal.
      digit = lower(c) - 'a' + 10;
    } else {
      return NumberError::kSyntax;
    }
    if (digit >= base) return NumberError::kSyntax;
    if (n >= cutoff) return NumberError::kRange;
    n *= base;
    // The product may fit while the sum does not. With n at 18446744073709551610 a digit 5 gives
    // the maximum, but 6 wraps to 0, which is less than n.
    if (n + digit < n) return NumberError::kRange;
    n += digit;
  }
  // Needs s0, not s: the shortened text has lost the prefix that makes an underscore right after
  // it legal.
  if (underscores && !underscoreOK(s0)) return NumberError::kSyntax;
  // Written on success only; after an error the caller's variable is unchanged.
  out = n;
  return NumberError::kNone;
}

// strconv.ParseInt(s, 0, 64).
NumberError parseInt(std::string_view s, std::int64_t& out) {
  if (s.empty()) return NumberError::kSyntax;
  bool negative = false;
  // One sign is taken at most. What follows goes to parseUint, which refuses a second sign as well
  // as the empty text left by "+" or "-" alone.
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  NumberError err = parseUint(s, magnitude);
  if (err == NumberError::kSyntax) return err;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  // The limits differ by one: 9223372036854775808 is out of range, while -9223372036854775808 is
  // the lowest valid value.
  if (err == NumberError::kRange || (!negative && magnitude >= kLimit) || (negative && magnitude > kLimit)) {
    return NumberError::kRange;
  }
  // Two's complement wrap-around (defined since C++20) gives the minimum for a magnitude of 2^63.
  out = static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
  return NumberError::kNone;
}

}  // namespace

// Reads the arguments from left to right and returns at the first error or help request, so later
// arguments are not checked then. An option given twice keeps its last value. On kError the
// options may be partly filled and should not be used.
ParseResult ParseOptions(const std::vector<std::string>& args, const std::string& defaultSandbox) {
  ParseResult result;
  Options& options = result.options;
  // Set before the loop so that a -sandbox argument replaces it.
  options.sandbox = defaultSandbox;
  // Returns a copy of the result, so a caller can fail and leave ParseOptions in one statement.
  auto fail = [&result](std::string message) {
    result.outcome = ParseOutcome::kError;
    result.error = std::move(message);
    return result;
  };

  for (std::size_t next = 0; next < args.size();) {
    const std::string& arg = args[next];
    // The first argument that is empty, a lone "-" or does not start with a dash ends the options;
    // it and everything after it are left unread.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      // One dash or two mean the same: "-sandbox" and "--sandbox" reach the same row.
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Refuses forms such as "---x" and "-=5", where no usable name follows the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    // Moved past the option itself here, so that next already points at a possible separate value
    // below.
    ++next;

    std::optional<std::string_view> value;
    // Only the first '=' splits, so "-sandbox=/a=b" has the value "/a=b". Position 0 can be
    // skipped because a leading '=' was refused above. "-sandbox=" yields a present but empty
    // value, which differs from none and does not take the next argument.
    if (std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Definition* def = findDefinition(name);
    if (def == nullptr) {
      // Reached only for names the table lacks, so a row called "help" or "h" would take over from
      // this built-in meaning.
      if (name == "help" || name == "h") {
        result.outcome = ParseOutcome::kHelp;
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }

    // A boolean option never takes the next argument: "-version false" is -version followed by
    // the first non-option argument.
    if (def->kind == Kind::kBool) {
      // Without "=" the option means true; switching one off takes the form "-read-only=false". An
      // empty value, as in "-read-only=", is an error and not true.
      std::optional<bool> b = value ? parseBool(*value) : true;
      if (!b) {
        return fail("invalid boolean value " + Quote(*value) + " for -" + std::string(name) + ": parse error");
      }
      options.*def->boolField = *b;
      continue;
    }

    if (!value) {
      if (next == args.size()) return fail("flag needs an argument: -" + std::string(name));
      // The next argument is taken as it is, even with a leading dash: "-max-tasks -1" hands over
      // "-1", which is then refused by its floor, and "-sandbox -version" names a directory
      // "-version". The view points into args, which outlives the loop.
      value = args[next++];
    }
    if (def->kind == Kind::kString) {
      // The level stays a string in Options; it is parsed here only to refuse a bad word, and Main
      // parses it again when it makes the logger.
      if (def->stringField == &Options::logLevel && !ParseLogLevel(*value)) {
        return fail("invalid value " + Quote(*value) + " for flag -" + std::string(name) +
                    ": must be one of debug, info, warn, error");
      }
      for (const Choice& c : kChoices) {
        // The row is found by comparing member pointers. The words must match exactly, so "ON" is
        // refused.
        if (def->stringField == c.field && std::find(c.allowed.begin(), c.allowed.end(), *value) == c.allowed.end()) {
          return fail("invalid value " + Quote(*value) + " for flag -" + std::string(name) + ": must be one of " +
                      std::string(c.words));
        }
      }
      options.*def->stringField = std::string(*value);
      continue;
    }
    std::int64_t number = 0;
    // Base prefixes and underscores are accepted, so "0x100" and "1_000" are valid values for
    // integer options.
    if (NumberError err = parseInt(*value, number); err != NumberError::kNone) {
      return fail("invalid value " + Quote(*value) + " for flag -" + std::string(name) + ": " +
                  (err == NumberError::kRange ? "value out of range" : "parse error"));
    }
    if (def->intField == &Options::maxPermissionLevel && (number < 0 || number > 3)) {
      return fail("invalid value " + Quote(*value) + " for flag -" + std::string(name) +
                  ": permission level must be between 0 and 3");
    }
    for (const Floor& f : kFloors) {
      if (def->intField == f.field && number < f.least) {
        return fail("invalid value " + Quote(*value) + " for flag -" + std::string(name) + ": " + std::string(f.rule));
      }
    }
    // Stored only after the checks above, so a refused number never reaches Options.
    options.*def->intField = number;
  }
  return result;
}

// Takes the defaults from a fresh Options, not from parsed values, so the text is the same
// whatever else was on the command line. The sandbox default is passed in because it is worked out
// at run time.
std::string UsageText(std::string_view program, const std::string& defaultSandbox) {
  Options defaults;
  defaults.sandbox = defaultSandbox;
  // Sorts pointers because the table itself is constexpr and cannot be reordered.
  std::array<const Definition*, kDefinitions.size()> sorted;
  std::transform(kDefinitions.begin(), kDefinitions.end(), sorted.begin(), [](const Definition& d) { return &d; });
  std::sort(sorted.begin(), sorted.end(), [](const Definition* a, const Definition* b) { return a->name < b->name; });

  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const Definition* d : sorted) {
    out += "  -";
    out += d->name;
    if (d->kind == Kind::kString) out += " string";
    if (d->kind == Kind::kInt) out += " int";
    out += "\n    \t";
    out += d->help;
    // Go shows a default only when it differs from the type's zero value.
    switch (d->kind) {
      case Kind::kBool:
        if (defaults.*d->boolField) out += " (default true)";
        break;
      case Kind::kString:
        // Empty defaults are left out, and the others are quoted so that blanks in a path stay
        // visible.
        if (!(defaults.*d->stringField).empty()) {
          out += " (default " + Quote(defaults.*d->stringField) + ")";
        }
        break;
      case Kind::kInt:
        if (defaults.*d->intField != 0) {
          out += " (default " + std::to_string(defaults.*d->intField) + ")";
        }
        break;
    }
    out += "\n";
  }
  return out;
}

BuildInfo CurrentBuild() {
  return {.version = build::kVersion,
          .gitCommit = build::kGitCommit,
          .buildTime = build::kBuildTime,
          .compiler = build::kCompiler,
          .os = build::kOS,
          .arch = build::kArch};
}

// The labels are padded to 14 characters so that the values line up; keep that width when adding a
// line.
std::string VersionText(const BuildInfo& build) {
  std::string out = "harborvault version " + ReportedVersion(build.version) + "\n";
  out += "Git Commit:   " + std::string(build.gitCommit) + "\n";
  out += "Build Time:   " + std::string(build.buildTime) + "\n";
  out += "Compiler:     " + std::string(build.compiler) + "\n";
  out += "OS/Arch:      " + std::string(build.os) + "/" + std::string(build.arch) + "\n";
  return out;
}

// Only the exact text "dev" is replaced; any other version passes unchanged. Main uses the result
// for the start-up log and the tools, and VersionText prints it, so all of them name the same
// version.
std::string ReportedVersion(std::string_view version) { return version == "dev" ? "1.0.1" : std::string(version); }

std::vector<std::string> SplitOrigins(std::string_view commaList) { return SplitList(commaList); }

// Keeps order and duplicates and drops entries that are empty after trimming: "a, b,,c " gives a,
// b and c. An empty list gives no items.
std::vector<std::string> SplitList(std::string_view commaList) {
  std::vector<std::string> items;
  while (true) {
    std::size_t comma = commaList.find(',');
    std::string_view entry = util::TrimSpace(commaList.substr(0, comma));
    if (!entry.empty()) items.emplace_back(entry);
    // Tested after the entry is handled, so the text behind the last comma is not lost.
    if (comma == std::string_view::npos) break;
    commaList.remove_prefix(comma + 1);
  }
  return items;
}

// Accepts these lower-case words only. No value means unknown: ParseOptions turns that into an
// error, while Main falls back to Info.
std::optional<LogLevel> ParseLogLevel(std::string_view name) {
  if (name == "debug") return LogLevel::Debug;
  if (name == "info") return LogLevel::Info;
  if (name == "warn") return LogLevel::Warn;
  if (name == "error") return LogLevel::Error;
  return std::nullopt;
}

}  // namespace harborvault::app
