// The unified diff edit_file answers with: lines of the text before and after, hunks with three
// lines of context, in the form `diff -u` writes and `patch` applies. Internal to the sandbox.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace harborvault::sandbox::text {

// One place where the two texts differ, as byte ranges: before[oldBegin, oldEnd) became
// after[newBegin, newEnd). Between two changes, and before the first and after the last, the
// texts hold the same bytes.
struct TextChange {
  std::size_t oldBegin = 0, oldEnd = 0;
  std::size_t newBegin = 0, newEnd = 0;
};

// The one change that turns before into after: what lies between their common beginning and
// their common end (none when they are equal).
std::vector<TextChange> ChangesBetween(std::string_view before, std::string_view after);

// The diff of before and after, whose differences are exactly changes (in order, apart from
// each other): "--- a/<path>", "+++ b/<path>", then the hunks; empty when nothing differs.
// Knowing the changes keeps the work near them, so a small edit of a large file costs one pass.
// A line without a final newline is followed by "\ No newline at end of file".
std::string UnifiedDiff(std::string_view before, std::string_view after, const std::vector<TextChange>& changes,
                        std::string_view path);

}  // namespace harborvault::sandbox::text
