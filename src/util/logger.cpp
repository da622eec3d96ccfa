/*
 * Turns each logging call into one JSON line, built in a per-thread buffer, written whole under
 * the core's mutex and then handed to subscribers. Handles made by Named and Unfiltered are copies
 * that point at one shared core, so they share its options, sampling counters, write lock and
 * subscriber list. The level and sampler checks come before any formatting, which keeps dropped
 * events cheap. A LogTap refers to the core weakly and so does not keep it alive.
 */
#include "util/logger.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "util/json.hpp"
#include "util/log_text.hpp"

namespace harborvault {

namespace {

const char* levelName(LogLevel l) {
  switch (l) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::DPanic:
      return "DPANIC";
    case LogLevel::Panic:
      return "PANIC";
    case LogLevel::Fatal:
      return "FATAL";
  }
  return "INFO";
}

// "dir/file.cpp": the last directory and the file name of a source path.
std::string_view shortCaller(std::string_view file) {
  std::size_t last = file.rfind('/');
  // A slash at 0 has no directory before it, and last - 1 would wrap around to npos.
  if (last == std::string_view::npos || last == 0) return file;
  std::size_t prev = file.rfind('/', last - 1);
  // For "/src/util/logger.cpp" last is 9 and prev is 4, which leaves "util/logger.cpp".
  return prev == std::string_view::npos ? file : file.substr(prev + 1);
}

// One write may take only part of the data, so the loop sends what remains. Errors other than
// EINTR give up on the rest without telling the caller.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Counters per (level, message) hash bucket, reset each second, updated without locks: a rare
// collision only shares a budget between two messages.
class Sampler {
 public:
  Sampler(int first, int thereafter) : first(first), thereafter(thereafter) {}
  // With first and thereafter both 100, a bucket lets events 1 to 100 of its second through, then
  // number 200, 300 and so on. A thereafter of 0 drops all that follow the first ones.
  bool Allow(LogLevel level, std::string_view msg) {
    if (first <= 0) return true;
    std::size_t h = std::hash<std::string_view>{}(msg) ^ (static_cast<std::size_t>(level) + 7) * 0x9E3779B97F4A7C15ULL;
    Counter& c = counters[h % counters.size()];
    std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::int64_t resetAt = c.resetAt.load(std::memory_order_acquire);
    if (now > resetAt) {
      constexpr std::int64_t tick = std::chrono::nanoseconds(std::chrono::seconds(1)).count();
      // Only one thread wins the exchange and opens the new second, its event counting as number
      // 1. The losers go on to the ordinary count below.
      if (c.resetAt.compare_exchange_strong(resetAt, now + tick)) {
        c.count.store(1, std::memory_order_release);
        return true;
      }
    }
    // fetch_add returns the old value, so n is this event's own position in the bucket.
    std::int64_t n = c.count.fetch_add(1) + 1;
    if (n <= first) return true;
    return thereafter > 0 && (n - first) % thereafter == 0;
  }

 private:
  struct Counter {
    std::atomic<std::int64_t> resetAt{0};
    std::atomic<std::int64_t> count{0};
  };
  int first, thereafter;
  std::array<Counter, 4096> counters;
};

}  // namespace

// The state behind all handles of one logger. The options are only read once the core is built, so
// threads use them without a lock.
struct Logger::Core {
  LoggerOptions options;
  Sampler sampler;
  std::mutex writeMu;  // held only around the write itself

  // Subscribers; the count lets an event skip all of this when there are none.
  std::atomic<int> tapCount{0};
  std::mutex tapMu;  // guards the two below, never held while a subscriber runs
  std::uint64_t nextTap = 1;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const Logger::TapFn>>> taps;

  // The sampler reads the member options, not o, which has been moved from by then. This needs
  // options to stay declared before sampler.
  explicit Core(LoggerOptions o) : options(std::move(o)), sampler(options.sampleFirst, options.sampleThereafter) {}

  // The sink runs with writeMu held, so a sink that logs to the same core would deadlock.
  void emit(std::string_view line) {
    std::lock_guard<std::mutex> lock(writeMu);
    if (options.sink) {
      options.sink(line);
    } else {
      writeAll(STDERR_FILENO, line);
    }
  }
};

namespace {
// Set while this thread delivers an event to subscribers.
thread_local bool inTap = false;
}  // namespace

LogTap Logger::Subscribe(TapFn fn) const {
  if (!core || !fn) return {};
  std::lock_guard lock(core->tapMu);
  std::uint64_t id = core->nextTap++;
  core->taps.emplace_back(id, std::make_shared<const TapFn>(std::move(fn)));
  core->tapCount.store(static_cast<int>(core->taps.size()));
  return LogTap(core, id);
}

// Clearing the weak pointer first makes a second call do nothing. The local c keeps the core, and
// with it the mutex, alive until the lock is released.
void LogTap::reset() {
  std::shared_ptr<Logger::Core> c = core.lock();
  core.reset();
  if (!c) return;
  std::lock_guard lock(c->tapMu);
  std::erase_if(c->taps, [this](const auto& t) { return t.first == id; });
  c->tapCount.store(static_cast<int>(c->taps.size()));
}

Logger NewLogger(LoggerOptions options) {
  Logger l;
  l.core = std::make_shared<Logger::Core>(std::move(options));
  return l;
}

Logger Logger::Unfiltered() const {
  Logger l = *this;
  l.filtered = false;
  return l;
}

Logger Logger::Named(std::string_view child) const {
  Logger l = *this;
  if (l.name.empty()) {
    l.name = std::string(child);
  } else if (!child.empty()) {
    l.name += '.';
    l.name += child;
  }
  return l;
}

void Logger::log(LogLevel level, std::string_view msg, LogFields fields, const SourceLocation& loc) const {
  if (!core) return;
  // The level is tested first, so events below the minimum use up no sampling budget. DPanic and
  // above are never sampled.
  if (filtered && (level < core->options.minLevel || (level < LogLevel::DPanic && !core->sampler.Allow(level, msg)))) {
    return;
  }

  // The buffer keeps its capacity between events. The writer appends to this same string, so raw
  // pieces and written values must follow each other in output order.
  thread_local std::string line;
  line.clear();
  json::Writer w(line);
  line += "{\"level\":\"";
  line += levelName(level);
  line += "\",\"timestamp\":\"";
  AppendLogTimestamp(line, Time::Now());
  line += '"';
  if (!name.empty()) {
    line += ",\"logger\":";
    w.String(name);
  }
  line += ",\"caller\":";
  std::string caller(shortCaller(loc.file_name()));
  caller += ':';
  caller += std::to_string(loc.line());
  w.String(caller);
  line += ",\"msg\":";
  util::WriteLogText(w, msg);
  for (const LogField& f : fields) {
    line += ',';
    w.String(f.key);
    line += ':';
    switch (f.kind) {
      case LogField::Kind::Text:
        util::WriteLogText(w, f.text);
        break;
      case LogField::Kind::Int:
        w.Int(f.i);
        break;
      case LogField::Kind::Uint:
        w.Uint(f.u);
        break;
      case LogField::Kind::Bool:
        w.Bool(f.b);
        break;
      case LogField::Kind::Double:
        w.Double(f.d);
        break;
      case LogField::Kind::DurationValue:
        // Nanoseconds become seconds: 1500000000 is written as 1.5.
        w.Double(static_cast<double>(f.i) / 1e9);
        break;
      case LogField::Kind::TextList:
        util::WriteLogList(w, *f.list);
        break;
      case LogField::Kind::Err:
        util::WriteLogText(w, f.err->message());
        break;
      case LogField::Kind::TimeValue:
        line += '"';
        if (f.time->IsZero()) {
          line += "0001-01-01T00:00:00.000Z";
        } else {
          AppendLogTimestamp(line, *f.time);
        }
        line += '"';
        break;
      case LogField::Kind::Any:
        util::WriteLogValue(w, *f.any);
        break;
    }
  }
  if (level >= LogLevel::Error) {
    line += ",\"stacktrace\":";
    // Leaves out log and the level method that called it, provided neither was inlined.
    w.String(CurrentStackTrace(2));
  }
  line += "}\n";
  core->emit(line);
  // The count is only a quick hint; the list itself is read under tapMu.
  if (core->tapCount.load(std::memory_order_relaxed) == 0 || inTap) return;

  // Copied: a subscriber that logs reuses this thread's line buffer.
  const std::string event(line, 0, line.size() - 1);
  std::vector<std::shared_ptr<const TapFn>> subscribers;
  {
    std::lock_guard lock(core->tapMu);
    subscribers.reserve(core->taps.size());
    // The shared pointers keep a callback alive even if its subscription ends meanwhile, and with
    // the lock released a subscriber may itself subscribe or reset.
    for (const auto& t : core->taps) subscribers.push_back(t.second);
  }
  // The flag belongs to the thread, not the core, so events a subscriber logs to another core
  // reach no subscribers either.
  inTap = true;
  for (const auto& fn : subscribers) {
    // A subscriber's failure must not become the logging caller's: the event is already written.
    try {
      (*fn)(level, name, event);
    } catch (...) {  // NOLINT(bugprone-empty-catch)
    }
  }
  inTap = false;
}

void Logger::Fatal(std::string_view msg, LogFields fields, SourceLocation loc) const {
  log(LogLevel::Fatal, msg, fields, loc);
  Sync();
  // With onFatal set, Fatal returns to its caller once the hook does.
  if (core && core->options.onFatal) {
    core->options.onFatal();
    return;
  }
  // Ends the process without running destructors or atexit handlers, even for a logger that has no
  // core.
  std::_Exit(1);
}

void Logger::Sync() const {
  // Lines are written with write(2) and not buffered; syncing a terminal or pipe is not possible,
  // so there is nothing left to flush.
}

std::string CurrentStackTrace(int skipFrames) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is this function itself. Stacks deeper than 64 frames are cut at the outer end.
  for (int i = 1 + skipFrames; i < n; ++i) {
    std::string_view sym = symbols ? symbols[i] : "?";
    // "binary(mangled+0x12) [0xaddr]": demangle the function name when there is one.
    std::string text(sym);
    std::size_t open = sym.find('('), plus = sym.find('+', open == std::string_view::npos ? 0 : open);
    // "app(_Z3foov+0x12)" yields "foo()" and, on a second line, "app". A frame without a name,
    // such as "app(+0x12)", keeps its raw text.
    if (open != std::string_view::npos && plus != std::string_view::npos && plus > open + 1) {
      std::string mangled(sym.substr(open + 1, plus - open - 1));
      int status = 0;
      char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && demangled) {
        text = std::string(demangled) + "\n\t" + std::string(sym.substr(0, open));
      }
      std::free(demangled);
    }
    if (!out.empty()) out += '\n';
    out += text;
  }
  // backtrace_symbols returns one block, so the single strings must not be freed.
  std::free(symbols);
  return out;
}

}  // namespace harborvault
