#include "sandbox/text/unified_diff.hpp"

#include <algorithm>
#include <cstdint>

namespace harborvault::sandbox::text {

namespace {

constexpr std::size_t kContext = 3;  // lines of context around each change, as diff -u

// The lines of a text, each with its line feed (the last one may have none).
class Lines {
 public:
  explicit Lines(std::string_view text) : text(text) {
    if (text.empty()) return;
    starts.push_back(0);
    for (std::size_t at = text.find('\n'); at != std::string_view::npos && at + 1 < text.size();
         at = text.find('\n', at + 1)) {
      starts.push_back(at + 1);
    }
  }
  std::size_t count() const { return starts.size(); }
  std::size_t start(std::size_t i) const { return starts[i]; }
  std::size_t end(std::size_t i) const { return i + 1 < starts.size() ? starts[i + 1] : text.size(); }
  std::string_view line(std::size_t i) const { return text.substr(start(i), end(i) - start(i)); }
  // The first line that starts at or after offset.
  std::size_t firstFrom(std::size_t offset) const {
    return static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(), offset) - starts.begin());
  }
  // How many lines end at or before offset.
  std::size_t endedBy(std::size_t offset) const {
    if (offset >= text.size()) return starts.size();
    auto begun = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin());
    return begun == 0 ? 0 : begun - 1;
  }

 private:
  std::string_view text;
  std::vector<std::size_t> starts;
};

// Lines old[a, b) became new[c, d); the lines between two of these are the same on both sides.
struct LineChange {
  std::size_t a, b, c, d;
};

// The changes between two runs of lines (a block where the texts differ), as few as Myers'
// algorithm finds within maxEdits; past that, the block is given as one change, which is still a
// correct diff, only a longer one. The common beginning and end are left out first.
void diffBlock(const Lines& before, std::size_t a, std::size_t b, const Lines& after, std::size_t c, std::size_t d,
               std::vector<LineChange>& out) {
  while (a < b && c < d && before.line(a) == after.line(c)) ++a, ++c;
  while (a < b && c < d && before.line(b - 1) == after.line(d - 1)) --b, --d;
  if (a == b && c == d) return;
  if (a == b || c == d) {
    out.push_back({a, b, c, d});
    return;
  }
  const auto n = static_cast<std::int64_t>(b - a), m = static_cast<std::int64_t>(d - c);
  // The search costs (n + m) steps per edit and keeps a band of 2 * edits per edit: bounded so
  // that a rewrite of a whole large file stays quick.
  const std::int64_t maxEdits = std::min<std::int64_t>({n + m, 1000, std::max<std::int64_t>(16, 20000000 / (n + m))});
  auto same = [&](std::int64_t x, std::int64_t y) {
    return before.line(a + static_cast<std::size_t>(x)) == after.line(c + static_cast<std::size_t>(y));
  };
  const std::int64_t offset = maxEdits + 1;
  std::vector<std::int64_t> v(static_cast<std::size_t>(2 * offset + 1), 0);
  std::vector<std::vector<std::int64_t>> trace;  // v over [-e, e] as it stood before step e
  std::int64_t found = -1;
  for (std::int64_t e = 0; e <= maxEdits && found < 0; ++e) {
    trace.emplace_back(v.begin() + (offset - e), v.begin() + (offset + e + 1));
    for (std::int64_t k = -e; k <= e; k += 2) {
      std::int64_t x =
          (k == -e || (k != e && v[offset + k - 1] < v[offset + k + 1])) ? v[offset + k + 1] : v[offset + k - 1] + 1;
      std::int64_t y = x - k;
      while (x < n && y < m && same(x, y)) ++x, ++y;
      v[offset + k] = x;
      if (x >= n && y >= m) {
        found = e;
        break;
      }
    }
  }
  if (found < 0) {
    out.push_back({a, b, c, d});
    return;
  }
  // Walk back from the end, one edit per step; ops are then read forwards.
  std::string ops;  // '=' same line, '-' line of before only, '+' line of after only
  std::int64_t x = n, y = m;
  for (std::int64_t e = found; e > 0; --e) {
    const std::vector<std::int64_t>& pv = trace[static_cast<std::size_t>(e)];
    auto at = [&](std::int64_t k) { return pv[static_cast<std::size_t>(k + e)]; };
    std::int64_t k = x - y;
    std::int64_t prevK = (k == -e || (k != e && at(k - 1) < at(k + 1))) ? k + 1 : k - 1;
    std::int64_t prevX = at(prevK), prevY = prevX - prevK;
    while (x > prevX && y > prevY) ops.push_back('='), --x, --y;
    ops.push_back(x == prevX ? '+' : '-');
    x = prevX;
    y = prevY;
  }
  while (x > 0 && y > 0) ops.push_back('='), --x, --y;
  std::reverse(ops.begin(), ops.end());
  std::size_t i = a, j = c;
  for (std::size_t p = 0; p < ops.size();) {
    if (ops[p] == '=') {
      ++i, ++j, ++p;
      continue;
    }
    LineChange ch{i, i, j, j};
    for (; p < ops.size() && ops[p] != '='; ++p) {
      if (ops[p] == '-')
        ++ch.b;
      else
        ++ch.d;
    }
    i = ch.b;
    j = ch.d;
    out.push_back(ch);
  }
}

// "start,count" as diff -u writes it: a count of one is left out, and an empty range names the
// line before it.
std::string range(std::size_t start, std::size_t count) {
  std::string out = std::to_string(count == 0 ? start : start + 1);
  if (count != 1) out += "," + std::to_string(count);
  return out;
}

void emit(std::string& out, char mark, std::string_view line) {
  out.push_back(mark);
  out.append(line);
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

}  // namespace

std::vector<TextChange> ChangesBetween(std::string_view before, std::string_view after) {
  std::size_t shorter = std::min(before.size(), after.size());
  std::size_t head = 0;
  while (head < shorter && before[head] == after[head]) ++head;
  if (head == before.size() && head == after.size()) return {};
  std::size_t tail = 0;
  while (tail < shorter - head && before[before.size() - 1 - tail] == after[after.size() - 1 - tail]) ++tail;
  return {TextChange{head, before.size() - tail, head, after.size() - tail}};
}

std::string UnifiedDiff(std::string_view before, std::string_view after, const std::vector<TextChange>& changes,
                        std::string_view path) {
  if (changes.empty()) return {};
  const Lines oldLines(before), newLines(after);

  // Lines lying wholly inside a stretch the texts share, starting a line on both sides, pair up
  // one to one; only the lines between such runs need a diff of their own.
  std::vector<LineChange> found;
  std::size_t doneOld = 0, doneNew = 0;  // lines paired or diffed so far
  auto shared = [&](std::size_t so, std::size_t eo, std::size_t sn) {
    // The first line starting in the stretch: where the stretch begins, it must begin a line of
    // after too.
    std::size_t i = oldLines.firstFrom(so);
    if (i < oldLines.count() && oldLines.start(i) == so && sn > 0 && after[sn - 1] != '\n') ++i;
    // The last line ending in it: one without a line feed only where both texts end there.
    std::size_t j = oldLines.endedBy(eo);
    if (j == oldLines.count() && j > 0 && before.back() != '\n' && sn + (eo - so) != after.size()) --j;
    if (i >= j) return;
    std::size_t ni = newLines.firstFrom(sn + (oldLines.start(i) - so));
    diffBlock(oldLines, doneOld, i, newLines, doneNew, ni, found);
    doneOld = j;
    doneNew = ni + (j - i);
  };
  std::size_t so = 0, sn = 0;
  for (const TextChange& ch : changes) {
    shared(so, ch.oldBegin, sn);
    so = ch.oldEnd;
    sn = ch.newEnd;
  }
  shared(so, before.size(), sn);
  diffBlock(oldLines, doneOld, oldLines.count(), newLines, doneNew, newLines.count(), found);
  if (found.empty()) return {};

  std::string out;
  out.reserve(64 + path.size() * 2);
  out.append("--- a/").append(path).append("\n+++ b/").append(path).append("\n");
  for (std::size_t h = 0; h < found.size();) {
    // One hunk: the changes whose gaps the context of both sides would cover.
    std::size_t last = h;
    while (last + 1 < found.size() && found[last + 1].a - found[last].b <= 2 * kContext) ++last;
    const std::size_t oldStart = found[h].a - std::min(kContext, found[h].a);
    const std::size_t newStart = found[h].c - (found[h].a - oldStart);
    const std::size_t oldStop = std::min(oldLines.count(), found[last].b + kContext);
    const std::size_t newStop = found[last].d + (oldStop - found[last].b);
    out.append("@@ -").append(range(oldStart, oldStop - oldStart));
    out.append(" +").append(range(newStart, newStop - newStart)).append(" @@\n");
    std::size_t i = oldStart;
    for (std::size_t k = h; k <= last; ++k) {
      for (; i < found[k].a; ++i) emit(out, ' ', oldLines.line(i));
      for (i = found[k].a; i < found[k].b; ++i) emit(out, '-', oldLines.line(i));
      for (std::size_t j = found[k].c; j < found[k].d; ++j) emit(out, '+', newLines.line(j));
    }
    for (; i < oldStop; ++i) emit(out, ' ', oldLines.line(i));
    h = last + 1;
  }
  return out;
}

}  // namespace harborvault::sandbox::text
