// The input schema of every tool, and the compact form a client may ask tools/list for.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/schema.hpp"

namespace harborvault::tools {

using types::Items;
using types::JSONSchema;
using types::Property;

// ---- the catalogue (schemas.cpp) ----

// A copy of the catalogue's schema for a tool; for a name without an entry the empty object schema
// {"type":"object","properties":{},"required":[]}. The catalogue is built on first use, once, and
// never changes; any number of threads may look it up.
JSONSchema GetToolSchema(std::string_view name);
// The names that have a catalogue entry, in the order the tools are registered.
const std::vector<std::string>& ToolSchemaNames();

// ---- the compact form for short tool lists (schemas_compact.cpp) ----

// The description up to its first marker ("Keywords:" and its Chinese forms, then "Use this tool
// when you need to:", "Use for", "Common uses:", "IMPORTANT:", "Examples:", " / "), trimmed, and at
// most 150 bytes (then followed by "...", never cutting a UTF-8 character in two).
std::string SimplifyDescription(std::string_view text);
// Type, compact description, compact items, enum and default; limits, pattern, examples, format
// and nullable are dropped.
Property SimplifyProperty(const Property& prop);
// Type, compact properties (an absent map becomes an empty one), the same required list and the
// compact description; never additionalProperties.
JSONSchema SimplifySchema(const JSONSchema& schema);

Items simplifyItems(const Items& items);
// Position of the first keyword marker that occurs: "Keywords:" is tried first, then "关键词："
// (full-width colon), then "关键词:"; the first one found decides even if another comes earlier.
std::optional<std::size_t> findKeywordsIndex(std::string_view text);
std::optional<std::size_t> findIndex(std::string_view text, std::string_view marker);
// Without surrounding spaces, tabs, carriage returns and line feeds (no other white space).
std::string_view trimSpace(std::string_view text);

inline constexpr std::size_t kMaxCompactDescription = 150;  // bytes

}  // namespace harborvault::tools
