// A range of lines of a file, streamed: the first pass counts the lines (and remembers how many
// came before each chunk), the second reads from the first line of the range to its end. A file of
// any size costs one chunk buffer and the range itself, which the read limit bounds. A line is a
// run of bytes ending in '\n', or the bytes after the last '\n' when the file does not end in one.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sandbox/files/read.hpp"

namespace harborvault::sandbox::files {

namespace {

// Large enough that the system call costs nothing beside the copy, small enough to stay in cache
// while it is counted.
constexpr std::size_t kChunk = std::size_t{256} << 10;

// Bytes at an offset: pread on a regular file, a copy from memory for anything read whole first.
// Returns the count (0 at the end) or -1 with errno set.
using ReadAt = std::function<ssize_t(std::uint64_t offset, char* into, std::size_t size)>;

struct Counted {
  std::uint64_t size = 0;  // bytes the first pass saw; the second reads no further
  std::int64_t totalLines = 0;
  std::vector<std::uint64_t> chunkOffset;     // where each chunk of the first pass began
  std::vector<std::uint64_t> newlinesBefore;  // and the '\n' bytes before it
};

class LineReader {
 public:
  LineReader(ReadAt readAt, std::string_view path, const CallContext& ctx)
      : readAt(std::move(readAt)), path(path), ctx(ctx), buffer(new char[kChunk]) {}

  Result<Counted> count() {
    Counted c;
    std::uint64_t newlines = 0;
    char last = '\n';
    while (true) {
      if (Status done = ctx.Err(); !done.ok()) return done.error();
      Result<std::size_t> n = read(c.size, kChunk);
      if (!n.ok()) return n.error();
      if (n.value() == 0) break;
      c.chunkOffset.push_back(c.size);
      c.newlinesBefore.push_back(newlines);
      newlines += CountNewlines(buffer.get(), n.value());
      last = buffer[n.value() - 1];
      c.size += n.value();
    }
    c.totalLines = static_cast<std::int64_t>(newlines) + (last != '\n' ? 1 : 0);
    return c;
  }

  // Where line `line` (from 2) begins: just after '\n' number line - 1.
  Result<std::uint64_t> lineStart(const Counted& c, std::int64_t line) {
    const auto wanted = static_cast<std::uint64_t>(line - 1);  // that newline, counted from 1
    // The last chunk with fewer newlines before it than wanted holds the wanted one.
    auto it = std::lower_bound(c.newlinesBefore.begin(), c.newlinesBefore.end(), wanted);
    if (it == c.newlinesBefore.begin()) return c.size;  // cannot happen for line >= 2
    const std::size_t chunk = static_cast<std::size_t>(it - c.newlinesBefore.begin()) - 1;
    std::uint64_t seen = c.newlinesBefore[chunk];
    const std::uint64_t at = c.chunkOffset[chunk];
    Result<std::size_t> n = read(at, static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, c.size - at)));
    if (!n.ok()) return n.error();
    for (std::size_t i = 0; i < n.value(); ++i) {
      if (buffer[i] == '\n' && ++seen == wanted) return at + i + 1;
    }
    return c.size;  // the file changed under the reader: the range then reads as past the end
  }

  // The bytes of at most `lines` lines (0: no bound) from `from`, within maxBytes.
  Result<types::ReadFileResponse> range(const Counted& c, std::uint64_t from, std::int64_t firstLine,
                                        std::int64_t lines, std::size_t maxBytes) {
    types::ReadFileResponse resp;
    std::string& content = resp.Content;
    std::int64_t taken = 0;
    std::size_t lineEnd = 0;  // content up to here is whole lines
    bool finished = false;
    std::uint64_t pos = from;
    while (!finished && pos < c.size) {
      if (Status done = ctx.Err(); !done.ok()) return done.error();
      Result<std::size_t> n = read(pos, static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, c.size - pos)));
      if (!n.ok()) return n.error();
      if (n.value() == 0) break;
      const char* data = buffer.get();
      std::size_t p = 0;
      while (p < n.value()) {
        const void* nl = std::memchr(data + p, '\n', n.value() - p);
        const std::size_t end =
            nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) + 1 : n.value();
        if (content.size() + (end - p) > maxBytes) {
          resp.Truncated = true;
          finished = true;
          break;
        }
        content.append(data + p, end - p);
        p = end;
        if (nl != nullptr) {
          lineEnd = content.size();
          if (++taken == lines) {
            finished = true;
            break;
          }
        }
      }
      pos += n.value();
    }
    if (resp.Truncated) {
      content.resize(lineEnd);
    } else if (content.size() > lineEnd) {
      ++taken;  // the last line, without a final '\n'
    }
    resp.StartLine = firstLine;
    resp.EndLine = firstLine + taken - 1;
    resp.TotalLines = c.totalLines;
    return resp;
  }

 private:
  Result<std::size_t> read(std::uint64_t at, std::size_t size) {
    while (true) {
      ssize_t n = readAt(at, buffer.get(), size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return Wrap("failed to read file", PathError("read", std::string(path), errno));
    }
  }

  ReadAt readAt;
  std::string_view path;
  const CallContext& ctx;
  std::unique_ptr<char[]> buffer;
};

}  // namespace

std::size_t CountNewlines(const char* data, std::size_t size) {
  std::size_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Each compare gives 0xFF (-1) per '\n' byte; subtracting it counts per byte lane, up to 255
  // rounds before the lanes are summed and could overflow.
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (size - i >= 16) {
    const std::size_t rounds = std::min<std::size_t>((size - i) / 16, 255);
    __m128i lanes = zero;
    for (std::size_t r = 0; r < rounds; ++r, i += 16) {
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, newline));
    }
    __m128i sums = _mm_sad_epu8(lanes, zero);
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; i < size; ++i) count += data[i] == '\n' ? 1 : 0;
  return count;
}

Result<types::ReadFileResponse> ReadLines(const OpenedFile& file, std::optional<std::int64_t> offset,
                                          std::optional<std::int64_t> limit, std::size_t maxBytes,
                                          const CallContext& ctx) {
  if (limit.value_or(0) < 0) return Error("limit cannot be negative");
  ReadAt readAt;
  std::string whole;
  if (S_ISREG(file.st.st_mode)) {
    const int fd = file.fd.get();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    readAt = [fd](std::uint64_t at, char* into, std::size_t size) {
      return ::pread(fd, into, size, static_cast<off_t>(at));
    };
  } else {
    // A pipe or a device cannot be read twice: what it holds is read once, within the limit.
    Result<std::string> content = ReadWhole(file, maxBytes);
    if (!content.ok()) return content.error();
    whole = std::move(content).value();
    readAt = [&whole](std::uint64_t at, char* into, std::size_t size) -> ssize_t {
      if (at >= whole.size()) return 0;
      std::size_t n = std::min<std::size_t>(size, whole.size() - static_cast<std::size_t>(at));
      std::memcpy(into, whole.data() + at, n);
      return static_cast<ssize_t>(n);
    };
  }
  LineReader reader(std::move(readAt), file.path, ctx);
  Result<Counted> counted = reader.count();
  if (!counted.ok()) return counted.error();
  const Counted& c = counted.value();

  // The first line: from 1; negative counts back from the end and stops at line 1.
  const std::int64_t o = offset.value_or(0);
  std::int64_t first = 1;
  if (o > 0) first = o;
  if (o < 0) first = o < -c.totalLines ? 1 : c.totalLines + o + 1;
  if (first > c.totalLines) {
    return types::ReadFileResponse{.StartLine = c.totalLines + 1, .EndLine = c.totalLines, .TotalLines = c.totalLines};
  }
  std::uint64_t from = 0;
  if (first > 1) {
    Result<std::uint64_t> start = reader.lineStart(c, first);
    if (!start.ok()) return start.error();
    from = start.value();
  }
  return reader.range(c, from, first, limit.value_or(0), maxBytes);
}

}  // namespace harborvault::sandbox::files
