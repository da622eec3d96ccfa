#include "sandbox/text/matcher.hpp"

#include <re2/re2.h>
#include <string.h>

#include <string>

namespace harborvault::sandbox::text {

namespace {

RE2::Options options(bool literal, bool ignoreCase) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_literal(literal);
  o.set_case_sensitive(!ignoreCase);
  // Files are searched as whole blocks of lines: no match may run from one line into the next,
  // whatever classes like [^a] or \s would otherwise allow.
  o.set_never_nl(true);
  // Files are bytes; UTF-8 patterns still match UTF-8 text, and invalid bytes do not stop a search.
  o.set_encoding(RE2::Options::EncodingUTF8);
  // Room for the DFA of large alternations; past it RE2 falls back to its slower linear engine.
  o.set_max_mem(64 << 20);
  return o;
}

}  // namespace

TextMatcher::TextMatcher(TextMatcher&&) noexcept = default;
TextMatcher& TextMatcher::operator=(TextMatcher&&) noexcept = default;
TextMatcher::~TextMatcher() = default;

Result<TextMatcher> TextMatcher::Compile(std::string_view pattern, bool literal, bool ignoreCase) {
  TextMatcher m;
  if (literal && pattern.find('\n') != std::string_view::npos) {
    m.never = true;
    return m;
  }
  if (literal && !ignoreCase) {
    m.needle.assign(pattern);
    return m;
  }
  if (literal) {
    m.regex = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options(true, true));
  } else {
    // Multi-line mode, so that ^ and $ mean the line's start and end.
    std::string multiLine = "(?m)";
    multiLine.append(pattern);
    m.regex = std::make_unique<RE2>(multiLine, options(false, ignoreCase));
    if (!m.regex->ok()) {
      // Reported on the pattern as the client wrote it, without the prefix added above.
      RE2 plain(re2::StringPiece(pattern.data(), pattern.size()), options(false, ignoreCase));
      std::string why = plain.ok() ? m.regex->error() : plain.error();
      return Error("invalid regular expression: " + why);
    }
  }
  if (!m.regex->ok()) return Error("invalid regular expression: " + m.regex->error());
  return m;
}

std::size_t TextMatcher::Find(std::string_view text, std::size_t from) const {
  if (never || from > text.size()) return npos;
  if (!regex) {
    if (needle.empty()) return from;
    const void* at = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    return at == nullptr ? npos : static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
  }
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece found;
  if (!regex->Match(whole, from, text.size(), RE2::UNANCHORED, &found, 1)) return npos;
  return static_cast<std::size_t>(found.data() - text.data());
}

}  // namespace harborvault::sandbox::text
