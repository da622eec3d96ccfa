#include "sandbox/text/content_scan.hpp"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/strings.hpp"

namespace harborvault::sandbox::text {

namespace {

// Blocks start at this size and double while one line does not fit, up to the largest; a line
// longer than that is searched in pieces of that size (its pieces keep its number).
constexpr std::size_t kFirstBlock = 1 << 20;
constexpr std::size_t kLargestBlock = 16 << 20;

std::size_t lineEnd(std::string_view text, std::size_t from) {
  const void* nl = ::memchr(text.data() + from, '\n', text.size() - from);
  return nl == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
}

// The start of the line holding offset at, looking back no further than floor (a line start).
std::size_t lineStart(std::string_view text, std::size_t floor, std::size_t at) {
  const void* nl = ::memrchr(text.data() + floor, '\n', at - floor);
  return nl == nullptr ? floor : static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
}

std::int64_t countLines(std::string_view text, std::size_t from, std::size_t to) {
  std::int64_t n = 0;
  const char* p = text.data() + from;
  const char* end = text.data() + to;
  while ((p = static_cast<const char*>(::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr) {
    ++n;
    ++p;
  }
  return n;
}

}  // namespace

std::string ReturnedLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() <= kMaxLineChars) return std::string(line);  // never more characters than bytes
  std::size_t at = 0, chars = 0, cut = 0;
  while (at < line.size()) {
    if (chars == kMaxLineChars) cut = at;
    std::size_t width = 1;
    util::DecodeRune(line.substr(at), width);
    at += width;
    ++chars;
  }
  if (chars <= kMaxLineChars) return std::string(line);
  std::string out(line.substr(0, cut));
  out += " [... ";
  out += std::to_string(chars - kMaxLineChars);
  out += " more characters]";
  return out;
}

FileScanner::FileScanner(const TextMatcher& matcher, std::size_t context) : matcher(matcher), context(context) {}

void FileScanner::grow() {
  std::size_t bigger = capacity == 0 ? kFirstBlock : std::min(capacity * 2, kLargestBlock);
  auto next = std::make_unique<char[]>(bigger);
  if (capacity != 0) std::memcpy(next.get(), buffer.get(), capacity);
  buffer = std::move(next);
  capacity = bigger;
}

FileScanner::Outcome FileScanner::Scan(int fd, Mode m, std::size_t r, const std::string& p,
                                       std::vector<types::ContentMatch>& o, const CallContext& ctx) {
  mode = m;
  room = r;
  path = &p;
  out = &o;
  outcome = Outcome{};
  recent.clear();
  pending.clear();
  if (capacity == 0) grow();

  std::size_t held = 0;  // bytes in the buffer not yet searched
  std::int64_t line = 1;
  bool first = true, atEnd = false;
  while (true) {
    while (held < capacity && !atEnd) {
      ssize_t n = ::read(fd, buffer.get() + held, capacity - held);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) n = 0;  // a pipe with no writer yet: what it held is all
      if (n < 0) {
        outcome.status = Error(std::string("read: ") + ::strerror(errno));
        return outcome;
      }
      if (n == 0) atEnd = true;
      held += static_cast<std::size_t>(n);
    }
    if (first) {
      first = false;
      if (::memchr(buffer.get(), '\0', std::min(held, kBinaryProbeBytes)) != nullptr) {
        outcome.binary = true;
        return outcome;
      }
    }
    if (held == 0) break;
    // Up to the last line break; a line too long for the largest block is searched as it stands
    // and the next block goes on with it under the same number.
    std::size_t blockEnd = held;
    if (!atEnd) {
      const void* nl = ::memrchr(buffer.get(), '\n', held);
      if (nl != nullptr) {
        blockEnd = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer.get()) + 1;
      } else if (capacity < kLargestBlock) {
        grow();
        continue;
      }
    }
    if (Status st = ctx.Err(); !st.ok()) {
      outcome.status = st;
      return outcome;
    }
    std::string_view block(buffer.get(), blockEnd);
    if (searchBlock(block, line, atEnd)) return outcome;
    if (mode == Mode::Content) {
      line += countLines(block, 0, block.size());
      if (context > 0) rememberTail(block);
    }
    std::memmove(buffer.get(), buffer.get() + blockEnd, held - blockEnd);
    held -= blockEnd;
    if (atEnd && held == 0) break;
  }
  return outcome;
}

void FileScanner::giveAfterLines(std::string_view block) {
  std::size_t at = 0;
  while (!pending.empty() && at < block.size()) {
    std::size_t end = lineEnd(block, at);
    std::string text = ReturnedLine(block.substr(at, end - at));
    for (Pending& p : pending) {
      (*out)[p.index].After.push_back(text);
      --p.owed;
    }
    std::erase_if(pending, [](const Pending& p) { return p.owed == 0; });
    at = end + 1;
  }
}

void FileScanner::rememberTail(std::string_view block) {
  // The block's last lines, newest first, then the older ones kept from before.
  std::vector<std::string> tail;
  std::size_t end = block.size();
  if (end > 0 && block[end - 1] == '\n') --end;
  while (tail.size() < context && end > 0) {
    std::size_t start = lineStart(block, 0, end);
    tail.push_back(ReturnedLine(block.substr(start, end - start)));
    if (start == 0) break;
    end = start - 1;
  }
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) recent.push_back(std::move(*it));
  while (recent.size() > context) recent.pop_front();
}

bool FileScanner::searchBlock(std::string_view block, std::int64_t firstLine, bool atEnd) {
  if (mode == Mode::Content && !pending.empty()) giveAfterLines(block);
  const bool endsWithBreak = !block.empty() && block.back() == '\n';
  std::size_t from = 0;
  std::size_t counted = 0;  // lines before this offset are counted into number
  std::int64_t number = firstLine;
  while (from < block.size()) {
    std::size_t found = matcher.Find(block, from);
    if (found == TextMatcher::npos) break;
    // An empty match after the final line break is no line.
    if (found == block.size() && endsWithBreak) break;
    std::size_t start = lineStart(block, from, found);
    std::size_t end = lineEnd(block, found);
    from = end + 1;
    switch (mode) {
      case Mode::Files:
        outcome.lines = 1;
        return true;
      case Mode::Count:
        ++outcome.lines;
        continue;
      case Mode::Content:
        break;
    }
    if (room == 0) {
      outcome.more = true;
      return true;
    }
    number += countLines(block, counted, start);
    counted = start;
    types::ContentMatch match;
    match.Path = *path;
    match.Line = number;
    match.Text = ReturnedLine(block.substr(start, end - start));
    // Before: back through this block, then from the lines remembered before it.
    std::size_t at = start;
    while (match.Before.size() < context && at > 0) {
      std::size_t prevEnd = at - 1;
      std::size_t prevStart = lineStart(block, 0, prevEnd);
      match.Before.push_back(ReturnedLine(block.substr(prevStart, prevEnd - prevStart)));
      at = prevStart;
    }
    for (auto it = recent.rbegin(); match.Before.size() < context && it != recent.rend(); ++it) {
      match.Before.push_back(*it);
    }
    std::reverse(match.Before.begin(), match.Before.end());
    // After: forward through this block; the rest comes with the next one.
    at = end + 1;
    while (match.After.size() < context && at < block.size()) {
      std::size_t nextEnd = lineEnd(block, at);
      match.After.push_back(ReturnedLine(block.substr(at, nextEnd - at)));
      at = nextEnd + 1;
    }
    out->push_back(std::move(match));
    --room;
    ++outcome.lines;
    if (out->back().After.size() < context && !atEnd)
      pending.push_back({out->size() - 1, context - out->back().After.size()});
    if (end >= block.size()) break;
  }
  return false;
}

}  // namespace harborvault::sandbox::text
