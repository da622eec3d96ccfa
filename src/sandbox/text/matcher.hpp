// Finding the lines of a text that match a client's pattern. Regular expressions run on RE2, whose
// time grows linearly with the text whatever the pattern, so no pattern a client sends can hang
// the server; a plain, case-sensitive text is found with memmem. A match never spans a line
// break, and "^" and "$" hold at the start and end of every line.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "util/error.hpp"

namespace re2 {
class RE2;
}

namespace harborvault::sandbox::text {

class TextMatcher {
 public:
  // literal: the pattern is plain text. A regular expression that does not compile is the error
  // "invalid regular expression: " followed by RE2's own message.
  static Result<TextMatcher> Compile(std::string_view pattern, bool literal, bool ignoreCase);

  TextMatcher(TextMatcher&&) noexcept;
  TextMatcher& operator=(TextMatcher&&) noexcept;
  ~TextMatcher();

  // The offset of the first match in text starting at or after from, or npos. text is a run of
  // whole lines; its start and end count as line boundaries.
  std::size_t Find(std::string_view text, std::size_t from) const;

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  TextMatcher() = default;
  std::string needle;               // set for the memmem path
  bool never = false;               // a plain text holding a line break matches no line
  std::unique_ptr<re2::RE2> regex;  // set otherwise
};

}  // namespace harborvault::sandbox::text
