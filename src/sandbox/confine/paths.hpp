// The vocabulary of confinement: lexical path text (clean, join, relative, split, within), the
// limit on link hops, and the one refusal of a path that leads out of the sandbox. Pure text and
// constants: nothing here touches the file system, so every other room can say "inside" the same way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace harborvault::sandbox::confine {

// As many links as the kernel follows in one lookup before it answers ELOOP; our own walks and
// lexical resolutions stop at the same count.
inline constexpr int kMaxLinkHops = 40;

// The refusal of every path that leads out of the root, through "..", a link whose target lies
// outside, or a command argument naming a place outside. Its text is written once, in paths.cpp.
// One error with its own identity, so callers tell it from system failures with Is(), never by
// comparing its text.
const Error& ErrOutsideSandbox();

// Lexical cleaning of a slash-separated path (no file-system access), as Go's path.Clean.
std::string CleanPath(std::string_view path);
// Joins two paths with one separator and cleans the result.
std::string JoinPath(std::string_view a, std::string_view b);
// target relative to base, both absolute and clean; an error when that cannot be expressed.
Result<std::string> RelativePath(std::string_view base, std::string_view target);

// Whether path is root or lies below it, comparing whole components: "/a/bc" is not within "/a/b".
// Both clean and absolute.
bool Within(std::string_view path, std::string_view root);

// The non-empty components of a slash-separated path, in order ("." and ".." kept as written).
std::vector<std::string_view> SplitPath(std::string_view path);

}  // namespace harborvault::sandbox::confine
