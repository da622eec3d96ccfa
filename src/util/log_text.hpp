// How the logger writes what it is given: every text cut to a size a log line can carry and with
// its credentials hidden (util/redact.hpp), lists and JSON values bounded the same way. A 100 MiB
// argument must not become a 100 MiB log line, and a secret must not reach the log at all.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace harborvault::util {

// Bytes of a text a log line keeps; the rest is replaced by a note of the original size.
inline constexpr std::size_t kMaxLoggedText = 1024;
// Elements of a list or members of an object a log line keeps; a note counts the rest.
inline constexpr std::size_t kMaxLoggedItems = 64;

// text as a JSON string: cut at kMaxLoggedText (on a character boundary) with
// "...[cut: N bytes in all]" appended, credentials redacted.
void WriteLogText(json::Writer& w, std::string_view text);

// A list of texts (a command's arguments): each as WriteLogText, and an element that follows
// "Bearer" or a credential header's "Name:" is hidden whole.
void WriteLogList(json::Writer& w, const std::vector<std::string>& items);

// A JSON value (a tool call's arguments): its texts as WriteLogText, the value of a member named
// like a credential (a header such as Authorization, or a name with TOKEN, KEY, SECRET, PASSWORD)
// hidden whole, lists and objects bounded at kMaxLoggedItems.
void WriteLogValue(json::Writer& w, const json::Value& value);

}  // namespace harborvault::util
