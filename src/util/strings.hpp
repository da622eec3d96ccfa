// Small text helpers with the exact rules the program's messages rely on (Go-compatible white
// space, quoting and UTF-8 decoding).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace harborvault::util {

// The code point at the start of s and its length in bytes (width), or nullopt for a byte that does
// not start a valid, shortest-form UTF-8 encoding of a scalar value (width is then 1).
std::optional<char32_t> DecodeRune(std::string_view s, std::size_t& width);
// Unicode White_Space as Go's unicode.IsSpace has it.
bool IsSpace(char32_t r);
// Letters, marks, numbers, punctuation, symbols and U+0020 (Go's unicode.IsPrint).
bool IsPrint(char32_t r);
// s in double quotes with Go's strconv.Quote escapes (the %q of messages).
std::string Quote(std::string_view s);
// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
std::string ToLowerASCII(std::string_view s);

}  // namespace harborvault::util
