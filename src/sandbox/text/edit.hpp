// edit_file's replacements applied to a text in memory, with no file in sight: each edit in turn,
// on the text the ones before it left, all or nothing. Internal to the sandbox.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/text/unified_diff.hpp"
#include "types/records.hpp"
#include "util/error.hpp"

namespace harborvault::sandbox::text {

struct EditedText {
  std::string text;
  std::vector<TextChange> changes;  // where text differs from the original, for UnifiedDiff
  std::int64_t replacements = 0;
};

// Every edit must find its old_text exactly once, or at least once with replace_all; the first one
// that does not stops the whole and its error says which ("edit 2: old_text not found", with the
// line whose trimmed text equals old_text's first line as a hint; "edit 3: old_text found 4 times
// at lines ..."). In a text whose lines end in "\r\n", an edit written with "\n" matches those
// lines and its new text gets "\r\n" too. A result over maxBytes is refused.
Result<EditedText> ApplyEdits(std::string_view original, const std::vector<types::FileEdit>& edits,
                              std::size_t maxBytes);

// The checks that need no text: at least one edit, none with an empty old_text, or without a
// new_text, or with a new_text equal to its old_text.
Status CheckEdits(const std::vector<types::FileEdit>& edits);

}  // namespace harborvault::sandbox::text
