// Scanning one open file for the lines a TextMatcher finds. The file is read in large blocks of
// whole lines and each block is searched as one text; lines are only split out around a match
// (for its number, its text and its context), so the cost of a file without matches is one read
// and one search of each block. Internal to search_content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/text/matcher.hpp"
#include "types/records.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace harborvault::sandbox::text {

// The most characters a returned line keeps; the rest is replaced by a marker saying how many
// characters were left out.
inline constexpr std::size_t kMaxLineChars = 2000;
// A file whose first this many bytes hold a NUL is taken for binary and not searched.
inline constexpr std::size_t kBinaryProbeBytes = 8192;

// line (without its line break) as a match or context line: a final "\r" dropped, then cut to
// kMaxLineChars characters. A character is a valid UTF-8 sequence or a single byte that starts
// none; a cut never splits a sequence.
std::string ReturnedLine(std::string_view line);

class FileScanner {
 public:
  enum class Mode {
    Content,  // every matching line with its number and context, up to the room given
    Files,    // whether any line matches: stops at the first
    Count,    // how many lines match
  };

  struct Outcome {
    bool binary = false;     // not searched
    std::int64_t lines = 0;  // matching lines found (Content: those kept; Files: 0 or 1)
    bool more = false;       // Content: a match beyond the room was found, and the scan stopped there
    Status status;           // a failed read, or the call's end (ctx's error)
  };

  FileScanner(const TextMatcher& matcher, std::size_t context);

  // Scans fd from its current offset. Content matches are appended to out with path, at most
  // room of them.
  Outcome Scan(int fd, Mode mode, std::size_t room, const std::string& path, std::vector<types::ContentMatch>& out,
               const CallContext& ctx);

 private:
  struct Pending {
    std::size_t index;  // into out
    std::size_t owed;   // context lines after it still to come
  };

  // Searches one block of whole lines whose first line is number firstLine. True: the scan of
  // this file is over (Files found one, or Content found one past the room).
  bool searchBlock(std::string_view block, std::int64_t firstLine, bool atEnd);
  void giveAfterLines(std::string_view block);
  void rememberTail(std::string_view block);
  void grow();

  const TextMatcher& matcher;
  const std::size_t context;
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;

  // The scan under way.
  Mode mode = Mode::Content;
  std::size_t room = 0;
  const std::string* path = nullptr;
  std::vector<types::ContentMatch>* out = nullptr;
  Outcome outcome;
  std::deque<std::string> recent;  // the last context lines before the current block
  std::vector<Pending> pending;    // matches whose after-lines run into the next block
};

}  // namespace harborvault::sandbox::text
