#include "sandbox/text/glob.hpp"

#include <optional>

#include "util/strings.hpp"

namespace harborvault::sandbox::text {
namespace {

constexpr char kSeparator = '/';
constexpr char32_t kRuneError = 0xFFFD;

// A name's byte that starts no valid UTF-8 sequence is one character that compares as U+FFFD,
// so that classes treat it the way Go's matcher does.
char32_t decodeName(std::string_view s, std::size_t& width) {
  std::optional<char32_t> r = util::DecodeRune(s, width);
  return r ? *r : kRuneError;
}

// One pattern character inside a class, unescaped; nullopt when the class is malformed there.
// chunk is advanced past it.
std::optional<char32_t> classChar(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return std::nullopt;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return std::nullopt;
  }
  std::size_t width = 1;
  std::optional<char32_t> r = util::DecodeRune(chunk, width);
  chunk.remove_prefix(width);
  // A class always needs its closing bracket after this character.
  if (!r || chunk.empty()) return std::nullopt;
  return r;
}

// Splits off the leading stars and the chunk up to the next star outside a class.
std::string_view scanChunk(std::string_view& pattern, bool& star) {
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inRange = false;
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;  // a trailing backslash is reported by matchChunk
    } else if (c == '[') {
      inRange = true;
    } else if (c == ']') {
      inRange = false;
    } else if (c == '*' && !inRange) {
      break;
    }
  }
  std::string_view chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
  return chunk;
}

enum class Outcome { Match, NoMatch, Bad };

// Matches chunk against the start of s; on a match s is left with the unmatched rest. Once the
// match has failed the chunk is still read to the end, so that a malformed chunk is always found.
Outcome matchChunk(std::string_view chunk, std::string_view& s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          std::size_t width = 1;
          r = decodeName(s, width);
          s.remove_prefix(width);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int ranges = 0;
        while (true) {
          if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          std::optional<char32_t> lo = classChar(chunk);
          if (!lo) return Outcome::Bad;
          char32_t hi = *lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            std::optional<char32_t> end = classChar(chunk);
            if (!end) return Outcome::Bad;
            hi = *end;
          }
          if (*lo <= r && r <= hi) match = true;
          ++ranges;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == kSeparator) failed = true;
          std::size_t width = 1;
          decodeName(s, width);
          s.remove_prefix(width);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return Outcome::Bad;
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  return failed ? Outcome::NoMatch : Outcome::Match;
}

Outcome match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk = scanChunk(pattern, star);
    if (star && chunk.empty()) {
      // A trailing star takes the rest of the name unless a separator stands in it.
      return name.find(kSeparator) == std::string_view::npos ? Outcome::Match : Outcome::NoMatch;
    }
    std::string_view rest = name;
    Outcome got = matchChunk(chunk, rest);
    // The last chunk must use up the name; otherwise a later start position may still fit.
    if (got == Outcome::Match && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (got == Outcome::Bad) return Outcome::Bad;
    bool advanced = false;
    if (star) {
      for (std::size_t i = 0; i < name.size() && name[i] != kSeparator; ++i) {
        std::string_view tail = name.substr(i + 1);
        Outcome at = matchChunk(chunk, tail);
        if (at == Outcome::Match) {
          if (pattern.empty() && !tail.empty()) continue;
          name = tail;
          advanced = true;
          break;
        }
        if (at == Outcome::Bad) return Outcome::Bad;
      }
    }
    if (advanced) continue;
    // No match; the rest of the pattern must still be well-formed.
    while (!pattern.empty()) {
      bool ignored = false;
      std::string_view next = scanChunk(pattern, ignored);
      std::string_view empty;
      if (matchChunk(next, empty) == Outcome::Bad) return Outcome::Bad;
    }
    return Outcome::NoMatch;
  }
  return name.empty() ? Outcome::Match : Outcome::NoMatch;
}

}  // namespace

Result<bool> GlobMatch(std::string_view pattern, std::string_view name) {
  switch (match(pattern, name)) {
    case Outcome::Match:
      return true;
    case Outcome::NoMatch:
      return false;
    case Outcome::Bad:
      break;
  }
  return Error("syntax error in pattern");
}

bool GlobPatternValid(std::string_view pattern) { return match(pattern, {}) != Outcome::Bad; }

}  // namespace harborvault::sandbox::text

namespace harborvault::sandbox::text {

Result<PathGlob> PathGlob::Parse(std::string_view pattern) {
  while (pattern.starts_with("./")) pattern.remove_prefix(2);
  while (pattern.starts_with('/')) pattern.remove_prefix(1);
  while (pattern.ends_with('/')) pattern.remove_suffix(1);
  PathGlob g;
  if (pattern.find('/') == std::string_view::npos) {
    if (!GlobPatternValid(pattern)) return Error("syntax error in pattern");
    g.whole.assign(pattern);
    return g;
  }
  std::size_t start = 0;
  while (start <= pattern.size()) {
    std::size_t slash = pattern.find('/', start);
    if (slash == std::string_view::npos) slash = pattern.size();
    std::string_view element = pattern.substr(start, slash - start);
    if (!element.empty()) {  // "a//b" reads as "a/b"
      if (!GlobPatternValid(element)) return Error("syntax error in pattern");
      g.elements.emplace_back(element);
    }
    start = slash + 1;
  }
  return g;
}

bool PathGlob::Matches(std::string_view relPath, std::string_view name) const {
  if (elements.empty()) {
    Result<bool> m = GlobMatch(whole, name);
    return m.ok() && m.value();
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= relPath.size()) {
    std::size_t slash = relPath.find('/', start);
    if (slash == std::string_view::npos) slash = relPath.size();
    parts.push_back(relPath.substr(start, slash - start));
    start = slash + 1;
  }
  // can[i][j]: elements from i on match parts from j on. Filled from the end, so each pair is
  // decided once and "**" costs no backtracking.
  const std::size_t P = elements.size(), S = parts.size();
  std::vector<char> can((P + 1) * (S + 1), 0);
  auto at = [&](std::size_t i, std::size_t j) -> char& { return can[i * (S + 1) + j]; };
  at(P, S) = 1;
  for (std::size_t i = P; i-- > 0;) {
    for (std::size_t j = S + 1; j-- > 0;) {
      if (elements[i] == "**") {
        at(i, j) = at(i + 1, j) || (j < S && at(i, j + 1));
      } else if (j < S) {
        Result<bool> m = GlobMatch(elements[i], parts[j]);
        at(i, j) = at(i + 1, j + 1) && m.ok() && m.value();
      }
    }
  }
  return at(0, 0) != 0;
}

}  // namespace harborvault::sandbox::text
