// Structured JSON-lines logger: one object per event with "level", "timestamp", "logger" (named
// children only), "caller", "msg", the event's fields in call order and, from Error up,
// "stacktrace". A Logger is a cheap handle; copies share one core (output, level, sampler). Texts
// are bounded and stripped of credentials as they are written (util/log_text.hpp).
#pragma once

#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.hpp"
#include "util/source_location.hpp"
#include "util/time.hpp"

namespace harborvault {

enum class LogLevel { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

// One typed field of an event. It refers to its key and value without copying them, so it lives
// only as long as the logging call it is written in.
class LogField {
 public:
  enum class Kind { Text, Int, Uint, Bool, Double, TextList, Err, TimeValue, DurationValue, Any };

  LogField(std::string_view key, std::string_view v) : key(key), kind(Kind::Text), text(v) {}
  LogField(std::string_view key, const char* v) : key(key), kind(Kind::Text), text(v) {}
  LogField(std::string_view key, const std::string& v) : key(key), kind(Kind::Text), text(v) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>) LogField(std::string_view key, I v)
      : key(key), kind(Kind::Int), i(v) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
      LogField(std::string_view key, I v)
      : key(key), kind(Kind::Uint), u(v) {}
  LogField(std::string_view key, bool v) : key(key), kind(Kind::Bool), b(v) {}
  LogField(std::string_view key, double v) : key(key), kind(Kind::Double), d(v) {}
  LogField(std::string_view key, const std::vector<std::string>& v) : key(key), kind(Kind::TextList), list(&v) {}
  LogField(std::string_view key, const harborvault::Error& e) : key(key), kind(Kind::Err), err(&e) {}
  LogField(std::string_view key, const Time& t) : key(key), kind(Kind::TimeValue), time(&t) {}
  LogField(std::string_view key, std::chrono::nanoseconds v) : key(key), kind(Kind::DurationValue), i(v.count()) {}
  LogField(std::string_view key, const boost::json::value& v) : key(key), kind(Kind::Any), any(&v) {}

  std::string_view key;
  Kind kind;
  std::string_view text;
  union {
    std::int64_t i = 0;
    std::uint64_t u;
    bool b;
    double d;
    const std::vector<std::string>* list;
    const harborvault::Error* err;
    const Time* time;
    const boost::json::value* any;
  };
};

using LogFields = std::initializer_list<LogField>;

struct LoggerOptions {
  LogLevel minLevel = LogLevel::Info;
  // Per second and per level+message: the first `sampleFirst` events, then every
  // `sampleThereafter`-th. Zero sampleFirst turns sampling off.
  int sampleFirst = 100;
  int sampleThereafter = 100;
  // Where lines go; empty means standard error. Called with one complete line (ending in '\n').
  std::function<void(std::string_view)> sink;
  // Runs after a Fatal line is written; the default ends the process with status 1 at once.
  std::function<void()> onFatal;
};

class LogTap;

class Logger {
 public:
  Logger() = default;  // the "nil" logger: logging through it does nothing
  explicit operator bool() const { return core != nullptr; }

  // A child whose lines carry "logger": name (joined with '.' under a named parent).
  Logger Named(std::string_view name) const;
  // A handle (and its children) that writes every event, never sampled and never dropped by the
  // level: an audit trail with lines missing is worthless, and its lines are not a verbosity choice.
  Logger Unfiltered() const;

  void Debug(std::string_view msg, LogFields fields = {}, SourceLocation loc = SourceLocation::current()) const {
    log(LogLevel::Debug, msg, fields, loc);
  }
  void Info(std::string_view msg, LogFields fields = {}, SourceLocation loc = SourceLocation::current()) const {
    log(LogLevel::Info, msg, fields, loc);
  }
  void Warn(std::string_view msg, LogFields fields = {}, SourceLocation loc = SourceLocation::current()) const {
    log(LogLevel::Warn, msg, fields, loc);
  }
  void Error(std::string_view msg, LogFields fields = {}, SourceLocation loc = SourceLocation::current()) const {
    log(LogLevel::Error, msg, fields, loc);
  }
  // Writes the line, flushes, then ends the process with status 1 (see LoggerOptions::onFatal).
  void Fatal(std::string_view msg, LogFields fields = {}, SourceLocation loc = SourceLocation::current()) const;
  void Sync() const;

  // What a subscriber receives: the event's level, the name of the handle that logged it, and the
  // event as the JSON object the log line holds (without its newline), texts already bounded and
  // redacted. It runs on the logging thread after the line is written, so it must be quick; an
  // event logged while a subscriber runs on the same thread reaches the log but no subscriber,
  // so a subscriber that logs (or whose output logs a failure) cannot feed itself.
  using TapFn = std::function<void(LogLevel level, std::string_view logger, std::string_view event)>;
  // Subscribes fn to every event of this logger's core (every handle and child sharing it) until
  // the returned handle goes. Events the level or the sampler drop reach no subscriber either.
  [[nodiscard]] LogTap Subscribe(TapFn fn) const;

  void log(LogLevel level, std::string_view msg, LogFields fields, const SourceLocation& loc) const;

  struct Core;

 private:
  friend Logger NewLogger(LoggerOptions options);
  std::shared_ptr<Core> core;
  std::string name;
  bool filtered = true;
};

// Ends a subscription when it goes. A delivery already under way on another thread may still
// finish after that, so a subscriber keeps alive (or checks through a weak pointer) what it uses.
class LogTap {
 public:
  LogTap() = default;
  LogTap(LogTap&& o) noexcept : core(std::move(o.core)), id(o.id) {}
  LogTap& operator=(LogTap&& o) noexcept {
    if (this != &o) {
      reset();
      core = std::move(o.core);
      id = o.id;
    }
    return *this;
  }
  LogTap(const LogTap&) = delete;
  LogTap& operator=(const LogTap&) = delete;
  ~LogTap() { reset(); }
  explicit operator bool() const { return !core.expired(); }
  void reset();

 private:
  friend class Logger;
  LogTap(std::weak_ptr<Logger::Core> core, std::uint64_t id) : core(std::move(core)), id(id) {}
  std::weak_ptr<Logger::Core> core;
  std::uint64_t id = 0;
};

Logger NewLogger(LoggerOptions options = {});

// The current thread's stack as text, one frame per line (for "stacktrace" and recovery).
std::string CurrentStackTrace(int skipFrames = 0);

}  // namespace harborvault
