/*
 * Checks the command-line front end through its text: argument lists go in, and parsed options,
 * outcomes and exact messages come out. Parsing is table-driven: a row's edit is applied to a
 * default Options, and the result must equal what ParseOptions returned, so an option that
 * disturbs another field fails too. The remaining tests hold the usage and version texts, the
 * quoting of strings and the splitting of origin lists to literal expectations. Quote is both the
 * subject of its own test and the tool that makes arguments readable in failures. The tests share
 * only constants, so they need no order.
 */
#include "app/options.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace harborvault::app {

// Lets a failed comparison show which field differs.
void PrintTo(const Options& o, std::ostream* os) {
  *os << "{version=" << o.version << " sandbox=" << Quote(o.sandbox) << " transport=" << Quote(o.transport)
      << " http-host=" << Quote(o.httpHost) << " http-port=" << o.httpPort
      << " http-enable-session=" << o.httpEnableSession << " http-disable-session=" << o.httpDisableSession
      << " http-session-timeout=" << o.httpSessionTimeout << " http-enable-sse=" << o.httpEnableSSE
      << " http-disable-sse=" << o.httpDisableSSE << " http-sse-heartbeat=" << o.httpSSEHeartbeat
      << " sse-host=" << Quote(o.sseHost) << " sse-port=" << o.ssePort << " allowed-origins=" << Quote(o.allowedOrigins)
      << " max-permission-level=" << o.maxPermissionLevel << " auth-token-file=" << Quote(o.authTokenFile)
      << " insecure-no-auth=" << o.insecureNoAuth << " max-tasks=" << o.maxTasks
      << " task-output-budget=" << o.taskOutputBudget << " max-reply-bytes=" << o.maxReplyBytes
      << " max-read-bytes=" << o.maxReadBytes << " max-entries=" << o.maxEntries
      << " http-max-body-bytes=" << o.httpMaxBodyBytes << " max-concurrent-calls=" << o.maxConcurrentCalls
      << " shutdown-grace=" << o.shutdownGrace << " rate-limit=" << o.rateLimit
      << " trust-proxy-headers=" << o.trustProxyHeaders << " http-read-timeout=" << o.httpReadTimeout
      << " http-write-timeout=" << o.httpWriteTimeout << " http-idle-timeout=" << o.httpIdleTimeout
      << " tools=" << Quote(o.enableTools) << " disable-tools=" << Quote(o.disableTools) << " read-only=" << o.readOnly
      << "}";
}

namespace {

// Passed to ParseOptions as the default sandbox and repeated in the expected options, so a row
// that runs without -sandbox also checks that the default reaches the result.
constexpr const char* kSandbox = "/srv/sandbox";

// Each row is one command line judged on its outcome. Integers follow Go's base prefixes: 017 and
// 0o17 are 1*8+7 = 15, 0x1F is 31 and 0b101 is 5. An underscore may stand between digits or after
// the prefix, as in 1_000 and 0x_1f, but not doubled, leading or trailing. Values are 64-bit:
// -9223372036854775808 is taken and -9223372036854775809 is out of range. Options are read left to
// right, so a repeated one keeps its last value, and parsing ends at "--", "-" or the first
// argument that is no option.
TEST(ParseOptionsTest, FollowsGoFlagRules) {
  using Change = std::function<void(Options&)>;
  // A row expects one of three outcomes. With help set it is kHelp, otherwise a non-null error
  // means kError, and otherwise the row expects kRun. Setting two of these would leave the later
  // one unchecked.
  struct Case {
    // As ParseOptions takes them: no program name in front, so an empty list means that no option
    // was given.
    std::vector<std::string> args;
    // Null stands for no change, as for -version=false, where the untouched defaults are expected.
    Change change;      // applied to the defaults: the expected options of a kRun
    // Compared in full, with the quoted value and the flag's name. Null in rows that run or ask
    // for help.
    const char* error;  // the expected message of a kError
    // The default lets a row leave out the fourth value; only the help rows give it.
    bool help = false;
  };
  // Several rows sit right at a bound: permission levels 0 and 3 pass while -1 and 4 fail, and
  // -max-tasks takes 1 but refuses 0. Text that is no integer gets a parse error instead of the
  // message about the bound, as with "high" and "ten".
  const Case cases[] = {
      {{}, nullptr, nullptr},
      {{"-version"}, [](Options& o) { o.version = true; }, nullptr},
      {{"--version"}, [](Options& o) { o.version = true; }, nullptr},
      {{"-version=false"}, nullptr, nullptr},
      {{"-version=T"}, [](Options& o) { o.version = true; }, nullptr},
      // A boolean takes no separate value: "false" is the first non-option, so parsing stops.
      {{"-version", "false", "-http-port=1"}, [](Options& o) { o.version = true; }, nullptr},
      {{"-version=yes"}, nullptr, "invalid boolean value \"yes\" for -version: parse error"},
      {{"-version="}, nullptr, "invalid boolean value \"\" for -version: parse error"},
      {{"-sandbox="}, [](Options& o) { o.sandbox = ""; }, nullptr},
      {{"-sandbox", "x"}, [](Options& o) { o.sandbox = "x"; }, nullptr},
      {{"-sandbox=a=b"}, [](Options& o) { o.sandbox = "a=b"; }, nullptr},  // first '=' splits
      // The next argument is the value even when it looks like an option.
      {{"-sandbox", "-version"}, [](Options& o) { o.sandbox = "-version"; }, nullptr},
      {{"--transport", "http"}, [](Options& o) { o.transport = "http"; }, nullptr},
      {{"-auth-token-file", "/run/hv/token"}, [](Options& o) { o.authTokenFile = "/run/hv/token"; }, nullptr},
      {{"-insecure-no-auth"}, [](Options& o) { o.insecureNoAuth = true; }, nullptr},
      {{"-http-port=0x1F"}, [](Options& o) { o.httpPort = 31; }, nullptr},
      {{"-http-port", "0o17"}, [](Options& o) { o.httpPort = 15; }, nullptr},
      {{"-http-port=017"}, [](Options& o) { o.httpPort = 15; }, nullptr},  // leading 0: octal
      {{"-http-port=0b101"}, [](Options& o) { o.httpPort = 5; }, nullptr},
      {{"-http-port=1_000"}, [](Options& o) { o.httpPort = 1000; }, nullptr},
      {{"-http-port=0x_1f"}, [](Options& o) { o.httpPort = 31; }, nullptr},
      {{"-http-port=0"}, [](Options& o) { o.httpPort = 0; }, nullptr},
      {{"-http-port=+7"}, [](Options& o) { o.httpPort = 7; }, nullptr},
      {{"-sse-port=-9223372036854775808"},
       [](Options& o) { o.ssePort = std::numeric_limits<std::int64_t>::min(); },
       nullptr},
      {{"-sse-port=9223372036854775807"},
       [](Options& o) { o.ssePort = std::numeric_limits<std::int64_t>::max(); },
       nullptr},
      {{"-sse-port=9223372036854775808"},
       nullptr,
       "invalid value \"9223372036854775808\" for flag -sse-port: value out of range"},
      {{"-http-port=-9223372036854775809"},
       nullptr,
       "invalid value \"-9223372036854775809\" for flag -http-port: value out of range"},
      // Go notices the overflow before it reaches the bad character.
      {{"-http-port=99999999999999999999x"},
       nullptr,
       "invalid value \"99999999999999999999x\" for flag -http-port: value out of range"},
      {{"-http-port=abc"}, nullptr, "invalid value \"abc\" for flag -http-port: parse error"},
      {{"-http-port="}, nullptr, "invalid value \"\" for flag -http-port: parse error"},
      {{"-http-port=08"}, nullptr, "invalid value \"08\" for flag -http-port: parse error"},
      {{"-http-port=0x"}, nullptr, "invalid value \"0x\" for flag -http-port: parse error"},
      {{"-http-port=1__0"}, nullptr, "invalid value \"1__0\" for flag -http-port: parse error"},
      {{"-http-port=1_"}, nullptr, "invalid value \"1_\" for flag -http-port: parse error"},
      {{"-http-port=_1"}, nullptr, "invalid value \"_1\" for flag -http-port: parse error"},
      {{"-http-port= 1"}, nullptr, "invalid value \" 1\" for flag -http-port: parse error"},
      {{"-http-port=端口\n"}, nullptr, "invalid value \"端口\\n\" for flag -http-port: parse error"},
      {{"-http-port"}, nullptr, "flag needs an argument: -http-port"},
      {{"-version", "-sandbox"}, nullptr, "flag needs an argument: -sandbox"},
      {{"---x"}, nullptr, "bad flag syntax: ---x"},
      {{"-=x"}, nullptr, "bad flag syntax: -=x"},
      {{"--=x"}, nullptr, "bad flag syntax: --=x"},
      {{"-nope=1"}, nullptr, "flag provided but not defined: -nope"},
      {{"-Version"}, nullptr, "flag provided but not defined: -Version"},
      {{"-http-port=1", "-nope"}, nullptr, "flag provided but not defined: -nope"},
      {{"-h"}, nullptr, nullptr, true},
      {{"-help"}, nullptr, nullptr, true},
      {{"--help"}, nullptr, nullptr, true},
      {{"-help=no"}, nullptr, nullptr, true},
      {{"-version", "-h"}, nullptr, nullptr, true},
      {{"--", "-version"}, nullptr, nullptr},
      {{"-", "-version"}, nullptr, nullptr},
      {{"serve", "-version"}, nullptr, nullptr},
      {{"-http-port=1", "-http-port", "2"}, [](Options& o) { o.httpPort = 2; }, nullptr},
      // The ceiling of the command permission levels: 0..3 only, 3 when not given.
      {{"-max-permission-level=0"}, [](Options& o) { o.maxPermissionLevel = 0; }, nullptr},
      {{"-max-permission-level", "2"}, [](Options& o) { o.maxPermissionLevel = 2; }, nullptr},
      {{"-max-permission-level=0x1"}, [](Options& o) { o.maxPermissionLevel = 1; }, nullptr},
      {{"-max-permission-level=3"}, nullptr, nullptr},
      {{"-max-permission-level=4"},
       nullptr,
       "invalid value \"4\" for flag -max-permission-level: permission level must be between 0 and 3"},
      {{"-max-permission-level=-1"},
       nullptr,
       "invalid value \"-1\" for flag -max-permission-level: permission level must be between 0 and 3"},
      {{"-max-permission-level=high"}, nullptr, "invalid value \"high\" for flag -max-permission-level: parse error"},
      // Background tasks: at least one may run; a budget of 0 keeps no finished task's output.
      {{"-max-tasks=1"}, [](Options& o) { o.maxTasks = 1; }, nullptr},
      {{"-max-tasks=0"}, nullptr, "invalid value \"0\" for flag -max-tasks: must be at least 1"},
      {{"-task-output-budget", "0"}, [](Options& o) { o.taskOutputBudget = 0; }, nullptr},
      {{"-task-output-budget=1024"}, [](Options& o) { o.taskOutputBudget = 1024; }, nullptr},
      {{"-task-output-budget=-1"}, nullptr, "invalid value \"-1\" for flag -task-output-budget: must not be negative"},
      // The bounds of one call's answer: at least 1 each.
      {{"-max-reply-bytes=1024", "-max-read-bytes", "0x10", "-max-entries=1"},
       [](Options& o) {
         // The three fields get different numbers, so a value stored in the wrong one shows up.
         o.maxReplyBytes = 1024;
         // 0x10 is hexadecimal, 1*16+0 = 16: this option takes the same base prefixes as the
         // ports.
         o.maxReadBytes = 16;
         o.maxEntries = 1;
       },
       nullptr},
      {{"-max-reply-bytes=0"}, nullptr, "invalid value \"0\" for flag -max-reply-bytes: must be at least 1"},
      {{"-max-read-bytes=-1"}, nullptr, "invalid value \"-1\" for flag -max-read-bytes: must be at least 1"},
      {{"-max-entries=ten"}, nullptr, "invalid value \"ten\" for flag -max-entries: parse error"},
      {{"-http-max-body-bytes", "1048576"}, [](Options& o) { o.httpMaxBodyBytes = 1048576; }, nullptr},
      {{"-http-max-body-bytes=0"}, nullptr, "invalid value \"0\" for flag -http-max-body-bytes: must be at least 1"},
      {{"-max-concurrent-calls=2"}, [](Options& o) { o.maxConcurrentCalls = 2; }, nullptr},
      {{"-max-concurrent-calls=0"}, nullptr, "invalid value \"0\" for flag -max-concurrent-calls: must be at least 1"},
      {{"-shutdown-grace=0"}, [](Options& o) { o.shutdownGrace = 0; }, nullptr},
      {{"-shutdown-grace=-1"}, nullptr, "invalid value \"-1\" for flag -shutdown-grace: must not be negative"},
      {{"-rate-limit", "30"}, [](Options& o) { o.rateLimit = 30; }, nullptr},
      {{"-rate-limit=-5"}, nullptr, "invalid value \"-5\" for flag -rate-limit: must not be negative"},
      {{"-trust-proxy-headers"}, [](Options& o) { o.trustProxyHeaders = true; }, nullptr},
      // The HTTP transport's deadlines, in whole seconds, at least one each.
      {{"-http-read-timeout=5", "-http-write-timeout", "2", "-http-idle-timeout=90"},
       [](Options& o) {
         // The row mixes the "=" form with the separate-argument form, and 5, 2 and 90 must each
         // land in their own field.
         o.httpReadTimeout = 5;
         o.httpWriteTimeout = 2;
         o.httpIdleTimeout = 90;
       },
       nullptr},
      {{"-http-read-timeout=0"}, nullptr, "invalid value \"0\" for flag -http-read-timeout: must be at least 1"},
      {{"-http-write-timeout=-1"}, nullptr, "invalid value \"-1\" for flag -http-write-timeout: must be at least 1"},
      {{"-http-idle-timeout=1m"}, nullptr, "invalid value \"1m\" for flag -http-idle-timeout: parse error"},
      // The tools clients see: the lists are kept as written and checked against the table at start-up.
      {{"-tools", " files, get_current_time ,,"},
       [](Options& o) { o.enableTools = " files, get_current_time ,,"; },
       nullptr},
      {{"-disable-tools=download,Delete"}, [](Options& o) { o.disableTools = "download,Delete"; }, nullptr},
      {{"-read-only"}, [](Options& o) { o.readOnly = true; }, nullptr},
      {{"-read-only=false", "-tools="}, nullptr, nullptr},
      {{"-read-only", "files"}, [](Options& o) { o.readOnly = true; }, nullptr},  // a boolean: "files" ends the options
      {{"-tools"}, nullptr, "flag needs an argument: -tools"},
      // The log level: one of four names, exactly; -list-tools is a plain switch.
      {{"-log-level", "debug"}, [](Options& o) { o.logLevel = "debug"; }, nullptr},
      {{"-log-level=warn"}, [](Options& o) { o.logLevel = "warn"; }, nullptr},
      {{"-log-level=error"}, [](Options& o) { o.logLevel = "error"; }, nullptr},
      {{"-log-level=info"}, nullptr, nullptr},
      {{"-log-level=INFO"},
       nullptr,
       "invalid value \"INFO\" for flag -log-level: must be one of debug, info, warn, error"},
      {{"-log-level="}, nullptr, "invalid value \"\" for flag -log-level: must be one of debug, info, warn, error"},
      {{"-log-level", "fatal"},
       nullptr,
       "invalid value \"fatal\" for flag -log-level: must be one of debug, info, warn, error"},
      {{"-command-network=off", "-command-read", "system"},
       [](Options& o) {
         // These options take a name from a fixed list and keep it as text. The match is exact, so
         // "maybe", "home" and "OFF" in the rows below are errors, and each message lists the
         // names allowed.
         o.commandNetwork = "off";
         o.commandRead = "system";
       },
       nullptr},
      {{"-command-network=maybe"},
       nullptr,
       "invalid value \"maybe\" for flag -command-network: must be one of on, off"},
      {{"-command-read", "home"}, nullptr, "invalid value \"home\" for flag -command-read: must be one of all, system"},
      {{"-self-containment=OFF"}, nullptr, "invalid value \"OFF\" for flag -self-containment: must be one of on, off"},
      {{"-list-tools"}, [](Options& o) { o.listTools = true; }, nullptr},
      {{"-http-disable-session", "-http-enable-sse=false"},
       [](Options& o) {
         // Each switch sets its own field and leaves its counterpart alone: httpEnableSession
         // stays at its default here although sessions are disabled. Weighing the pair is left to
         // SessionManagementEnabled() and SSEEnabled().
         o.httpDisableSession = true;
         o.httpEnableSSE = false;
       },
       nullptr},
  };
  for (const Case& c : cases) {
    std::string line;
    // Quoting shows empty arguments, blanks and line breaks in the trace, which plain text would
    // hide.
    for (const std::string& a : c.args) line += Quote(a) + " ";
    // Stays in force until the end of this iteration and is added to the failures reported in it,
    // which names the row.
    SCOPED_TRACE("args " + line);
    ParseResult got = ParseOptions(c.args, kSandbox);
    // Asked first because the help rows have a null error too and would otherwise be taken for
    // rows that run.
    if (c.help) {
      // Only the outcome counts here: -help=no still asks for help, and so does -h after -version.
      EXPECT_EQ(got.outcome, ParseOutcome::kHelp);
    } else if (c.error) {
      EXPECT_EQ(got.outcome, ParseOutcome::kError);
      // One bad option is enough: "-http-port=1", "-nope" ends in the error for -nope although the
      // first option was good.
      EXPECT_EQ(got.error, c.error);
    } else {
      // ASSERT ends the whole test, not just this row, since comparing options makes sense only
      // after kRun. The streamed error tells why the parser refused.
      ASSERT_EQ(got.outcome, ParseOutcome::kRun) << got.error;
      // Starts from the member defaults of Options, so a row names only what differs. The default
      // values themselves are spelled out in the usage test below.
      Options want;
      // Must come before the row's change: for "-sandbox=" the change sets an empty string, which
      // this line would overwrite if it came later.
      want.sandbox = kSandbox;
      // A std::function made from nullptr is empty and tests false; calling it would throw
      // std::bad_function_call.
      if (c.change) c.change(want);
      // On a mismatch GoogleTest prints both sides through PrintTo above, which it finds by
      // argument-dependent lookup in the namespace of Options.
      EXPECT_EQ(got.options, want);
    }
  }
}

// A feature is on only when its enable flag is true and its disable flag is false. With
// -http-enable-sse=0 and -http-disable-sse=0 SSE stays off, because clearing the disable flag
// turns nothing on. The last row gives the disable flag twice: the later 0 wins and sessions are
// on.
TEST(ParseOptionsTest, DisableWinsOverEnable) {
  struct Case {
    std::vector<std::string> args;
    // Expected from SessionManagementEnabled(), which weighs both session flags, not from either
    // field alone.
    bool session;
    // Expected from SSEEnabled(). A row switches off one feature at most, so the other must stay
    // true.
    bool sse;
  };
  const Case cases[] = {
      {{}, true, true},
      {{"-http-disable-session"}, false, true},
      {{"-http-enable-session=false"}, false, true},
      {{"-http-disable-sse", "-http-enable-sse=true"}, true, false},
      {{"-http-enable-sse=0", "-http-disable-sse=0"}, true, false},
      {{"-http-disable-session=1", "-http-disable-session=0"}, true, true},
  };
  for (const Case& c : cases) {
    // GoogleTest prints the vector as a braced list, so a failing row is named by its arguments.
    SCOPED_TRACE(testing::PrintToString(c.args));
    ParseResult got = ParseOptions(c.args, kSandbox);
    // Both accessors below read got.options, so a refused command line stops the test before they
    // are called.
    ASSERT_EQ(got.outcome, ParseOutcome::kRun) << got.error;
    EXPECT_EQ(got.options.SessionManagementEnabled(), c.session);
    EXPECT_EQ(got.options.SSEEnabled(), c.sse);
  }
}

// The whole text is compared, so a new option, a changed default or a reworded description needs
// an edit here too. Entries are sorted by name, and string defaults are quoted while numbers are
// plain. A default of false, 0 or "" is left out: -rate-limit ends after its description, whereas
// -http-port ends in (default 8080). Booleans show no type word, and a default only when it is
// true, as for -http-enable-session.
TEST(UsageTextTest, ListsOptionsByNameWithNonZeroDefaults) {
  // Neighbouring literals are joined into one string, so only \n breaks a line in the expected
  // text. The sandbox argument holds quotes and Chinese characters: in the default note the quotes
  // gain backslashes and the characters stay as they are.
  EXPECT_EQ(
      UsageText("./harborvault", "/tmp/沙箱 \"x\""),
      "Usage of ./harborvault:\n"
      "  -allowed-origins string\n"
      "    \t允许的浏览器来源(逗号分隔) / Allowed browser origins (comma-separated) (default "
      "\"http://localhost:*,http://127.0.0.1:*,http://[::1]:*,https://localhost:*,"
      "https://127.0.0.1:*,https://[::1]:*\")\n"
      "  -auth-token-file string\n"
      "    \t访问令牌文件(HTTP/SSE客户端须以Bearer令牌发送) / File holding the bearer token HTTP and SSE "
      "clients must send (or set HARBORVAULT_AUTH_TOKEN)\n"
      "  -command-cache-dir string\n"
      "    \t命令的缓存目录(默认沙箱内的 .harborvault-cache) / Directory for commands' per-user caches (default: "
      ".harborvault-cache in the sandbox)\n"
      "  -command-containment string\n"
      "    \t命令由内核限制在沙箱内: on, off / Kernel containment of every command and task: on, off (default "
      "\"on\")\n"
      "  -command-network string\n"
      "    \t命令可否使用网络: on, off / Whether commands may use the network: on, off (default \"on\")\n"
      "  -command-read string\n"
      "    \t命令可读取的范围: all, system(仅系统目录与沙箱) / What commands may read: all, system (only the "
      "system's trees and the sandbox) (default \"all\")\n"
      "  -command-writable string\n"
      "    \t命令另可写入的目录(逗号分隔,绝对路径) / More directories commands may write, comma-separated "
      "absolute paths\n"
      "  -disable-tools string\n"
      "    \t禁用的工具或组(逗号分隔) / Tools or groups to leave out, comma-separated\n"
      "  -http-disable-session\n"
      "    \t禁用会话管理 / Disable session management\n"
      "  -http-disable-sse\n"
      "    \t禁用SSE流 / Disable SSE streaming\n"
      "  -http-enable-session\n"
      "    \t启用会话管理 / Enable session management (default true)\n"
      "  -http-enable-sse\n"
      "    \t启用SSE流 / Enable SSE streaming (default true)\n"
      "  -http-host string\n"
      "    \tHTTP监听地址 / HTTP listen address (default \"127.0.0.1\")\n"
      "  -http-idle-timeout int\n"
      "    \t保持连接等待下一个请求的时限(秒) / Seconds a kept-alive HTTP connection waits for its next "
      "request (default 30)\n"
      "  -http-max-body-bytes int\n"
      "    \tHTTP/SSE请求体上限(字节) / Largest request body the HTTP and SSE transports accept (bytes) "
      "(default 134217728)\n"
      "  -http-port int\n"
      "    \tHTTP监听端口 / HTTP listen port (default 8080)\n"
      "  -http-read-timeout int\n"
      "    \t读取一个HTTP请求的时限(秒) / Seconds a client has to send one HTTP request, body included "
      "(default 30)\n"
      "  -http-session-timeout int\n"
      "    \t会话超时(秒) / Session timeout (seconds) (default 1800)\n"
      "  -http-sse-heartbeat int\n"
      "    \tSSE心跳间隔(秒) / SSE heartbeat interval (seconds) (default 30)\n"
      "  -http-write-timeout int\n"
      "    \t每次HTTP写入的时限(秒),停止读取的客户端被断开 / Seconds each HTTP write may take; a client "
      "that stops reading is dropped (default 30)\n"
      "  -insecure-no-auth\n"
      "    \t允许在非回环地址上无令牌监听(不安全) / Serve a non-loopback address without a token (insecure)\n"
      "  -list-tools\n"
      "    \t以Markdown表格列出所选工具后退出 / Print the chosen tools as a Markdown table and exit\n"
      "  -log-level string\n"
      "    \t写入的最低日志级别: debug, info, warn, error(审计日志总是写入) / Least severe log level written: "
      "debug, info, warn, error (the audit trail is always written) (default \"info\")\n"
      "  -max-concurrent-calls int\n"
      "    \t同时运行的工具调用上限 / Tool calls that run at once; more wait in a bounded queue (default 64)\n"
      "  -max-entries int\n"
      "    \tlist_directory和search_files返回的最多条目数 / Most entries list_directory and search_files "
      "answer (default 10000)\n"
      "  -max-permission-level int\n"
      "    \t客户端可设置的最高命令权限级别(0-3) / Highest command permission level clients may use "
      "(0-3) (default 3)\n"
      "  -max-read-bytes int\n"
      "    \tread_file可读取的最大文件字节数 / Largest file, in bytes, read_file reads whole (default "
      "4194304)\n"
      "  -max-reply-bytes int\n"
      "    \t单个回复编码后的最大字节数 / Largest reply, in encoded bytes, on any transport (default "
      "9437184)\n"
      "  -max-tasks int\n"
      "    \t同时运行的后台命令任务上限 / Most background command tasks running at once (default 64)\n"
      "  -rate-limit int\n"
      "    \t每个客户端地址每分钟请求上限(0为不限) / Requests per minute per client address on HTTP and SSE (0: "
      "no limit)\n"
      "  -read-only\n"
      "    \t只提供只读工具 / Serve only the tools that change nothing\n"
      "  -sandbox string\n"
      "    \t沙箱目录路径 / Sandbox directory path (default \"/tmp/沙箱 \\\"x\\\"\")\n"
      "  -self-containment string\n"
      "    \t服务器自身只写沙箱与命令目录: on, off / The server itself writes only where its commands may: on, "
      "off (default \"on\")\n"
      "  -shutdown-grace int\n"
      "    \t停止时等待进行中调用的秒数 / Seconds in-flight calls get to answer when the server stops (default 5)\n"
      "  -sse-host string\n"
      "    \tSSE监听地址 / SSE listen address (default \"127.0.0.1\")\n"
      "  -sse-port int\n"
      "    \tSSE监听端口 / SSE listen port (default 8081)\n"
      "  -task-output-budget int\n"
      "    \t已结束任务共保留的输出字节数 / Bytes of output all finished tasks keep together (default "
      "268435456)\n"
      "  -tools string\n"
      "    \t启用的工具或组(逗号分隔,默认全部) / Tools or groups clients see, comma-separated (default: all); "
      "groups: files, commands, tasks, download, system\n"
      "  -transport string\n"
      "    \t传输类型: stdio, http, sse / Transport type: stdio, http, sse (default "
      "\"stdio\")\n"
      "  -trust-proxy-headers\n"
      "    \t以X-Forwarded-For/X-Real-IP识别客户端 / Let X-Forwarded-For and X-Real-IP name the client (behind "
      "a proxy)\n"
      "  -version\n"
      "    \t显示版本信息 / Show version information\n");
}

// An empty string counts as a zero default, so -sandbox gets no default note.
TEST(UsageTextTest, EmptySandboxDefaultIsNotShown) {
  std::string usage = UsageText("hv", "");
  // The pattern runs up to the line break right after the description, so a note in between, even
  // (default ""), would make the search fail. On failure the full usage is printed.
  EXPECT_NE(usage.find("  -sandbox string\n    \t沙箱目录路径 / Sandbox directory path\n"), std::string::npos) << usage;
}

// VersionText is checked with a made-up BuildInfo, whose text is known exactly, and without an
// argument, where only the form of the text can be known.
TEST(VersionTextTest, PrintsFiveLabelledLines) {
  // The os and arch fields are kept apart here and joined by a slash in the last line of the text.
  BuildInfo build{.version = "v1.8.0",
                  .gitCommit = "a1b2c3d",
                  .buildTime = "2024-05-06_07:08:09",
                  .compiler = "GNU 12.2.0",
                  .os = "linux",
                  .arch = "amd64"};
  EXPECT_EQ(VersionText(build),
            "harborvault version v1.8.0\n"
            "Git Commit:   a1b2c3d\n"
            "Build Time:   2024-05-06_07:08:09\n"
            "Compiler:     GNU 12.2.0\n"
            "OS/Arch:      linux/amd64\n");
  // The version "dev" is replaced in the output: the first line then reads 1.0.1, without a
  // leading v.
  build.version = "dev";
  // Cutting at the first line break leaves only the version line, the one this change affects.
  EXPECT_EQ(VersionText(build).substr(0, VersionText(build).find('\n')), "harborvault version 1.0.1");
  // A version other than "dev" passes through as it is, even with a suffix and no leading v.
  EXPECT_EQ(ReportedVersion("1.0.1-rc1"), "1.0.1-rc1");

  // The pattern wants a v and three numbers, seven lower-case hex digits, and an underscore
  // between date and time. A test program built as "dev" would report 1.0.1 and not match, so it
  // must be built with full version details.
  const std::regex shape(
      "harborvault version v\\d+\\.\\d+\\.\\d+\n"
      "Git Commit:   [0-9a-f]{7}\n"
      "Build Time:   \\d{4}-\\d{2}-\\d{2}_\\d{2}:\\d{2}:\\d{2}\n"
      "Compiler:     [^\n]+\n"
      "OS/Arch:      [a-z0-9]+/[a-z0-9]+\n");
  // regex_match needs the entire text to fit, so an extra line or a missing final line break
  // fails.
  EXPECT_TRUE(std::regex_match(VersionText(), shape)) << VersionText();
}

TEST(QuoteTest, EscapesLikeGo) {
  struct Case {
    // Ends at its terminating zero byte, so this table cannot hold a string with a zero byte
    // inside.
    const char* in;
    // In the raw literals a backslash is an ordinary character: \xff there is four characters, not
    // one byte.
    const char* want;
  };
  // \xef\xbf\xbd is the proper encoding of U+FFFD, the character that decoders also return for bad
  // input. It must come out unchanged, so Quote has to tell a real one from a decoding failure.
  const Case cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1b\x7f", R"("\x01\x1b\x7f")"},
      {"沙箱 é", "\"沙箱 é\""},
      {"\U0001F600", "\"\U0001F600\""},       // printable outside the BMP
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},   // a real U+FFFD is printable
      {"\u00a0\u3000", R"("\u00a0\u3000")"},  // spaces other than U+0020 are not
      {"\u00ad\u200b", R"("\u00ad\u200b")"},  // format characters
      {"\u0378", R"("\u0378")"},              // unassigned
      {"\U000E0001", R"("\U000e0001")"},
      {"\xff", R"("\xff")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},                  // truncated sequence: byte by byte
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
  };
  for (const Case& c : cases) {
    // EXPECT lets the loop go on, so one run reports each row that differs.
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(SplitOriginsTest, TrimsAndDropsEmptyEntries) {
  struct Case {
    std::string in;
    // Keeps the order of the input. A list without entries gives an empty vector, not one empty
    // string.
    std::vector<std::string> want;
  };
  // Trimming goes beyond ASCII: the no-break space U+00A0 and the ideographic space U+3000 are
  // removed as well. A blank inside an entry stays, since only commas separate.
  const Case cases[] = {
      {std::string(kDefaultAllowedOrigins),
       {"http://localhost:*", "http://127.0.0.1:*", "http://[::1]:*", "https://localhost:*", "https://127.0.0.1:*",
        "https://[::1]:*"}},
      {"", {}},
      {" , ,", {}},
      {" http://a , ,\thttps://b\n,", {"http://a", "https://b"}},
      {"\u00a0http://a\u3000", {"http://a"}},
      {"http://a b", {"http://a b"}},
  };
  for (const Case& c : cases) {
    // Quote makes tabs, line breaks and no-break spaces visible in the failure message.
    EXPECT_EQ(SplitOrigins(c.in), c.want) << Quote(c.in);
  }
}

}  // namespace
}  // namespace harborvault::app
