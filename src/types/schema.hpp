// Tool input schemas (JSONSchema, Property, Items) and their catalogue.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace harborvault::types {

struct Items {
  std::string Type;
  std::string Description;
  std::optional<std::vector<std::string>> Enum;
};
constexpr auto jsonFields(const Items*) {
  using json::field;
  return json::fields("Items", field("type", &Items::Type), field("description", &Items::Description, json::kOmitEmpty),
                      field("enum", &Items::Enum, json::kOmitEmpty));
}

struct Property {
  std::string Type;
  std::string Description;
  std::optional<Items> ItemsOf;
  std::optional<std::vector<std::string>> Enum;
  json::Value Default;  // null: no default; false and 0 are set defaults
  std::optional<double> Minimum;
  std::optional<double> Maximum;
  std::optional<std::int64_t> MinLength;
  std::optional<std::int64_t> MaxLength;
  std::string Pattern;
  std::optional<std::vector<json::Value>> Examples;
  std::string Format;
  bool Nullable = false;
};
constexpr auto jsonFields(const Property*) {
  using json::field;
  using json::kOmitEmpty;
  using R = Property;
  return json::fields("Property", field("type", &R::Type), field("description", &R::Description, kOmitEmpty),
                      field("items", &R::ItemsOf, kOmitEmpty), field("enum", &R::Enum, kOmitEmpty),
                      field("default", &R::Default, kOmitEmpty), field("minimum", &R::Minimum, kOmitEmpty),
                      field("maximum", &R::Maximum, kOmitEmpty), field("minLength", &R::MinLength, kOmitEmpty),
                      field("maxLength", &R::MaxLength, kOmitEmpty), field("pattern", &R::Pattern, kOmitEmpty),
                      field("examples", &R::Examples, kOmitEmpty), field("format", &R::Format, kOmitEmpty),
                      field("nullable", &R::Nullable, kOmitEmpty));
}

struct JSONSchema {
  std::string Type;
  std::optional<std::map<std::string, Property>> Properties;
  std::optional<std::vector<std::string>> Required;
  std::string Description;
  std::optional<bool> AdditionalProperties;
};
constexpr auto jsonFields(const JSONSchema*) {
  using json::field;
  using R = JSONSchema;
  return json::fields("JSONSchema", field("type", &R::Type), field("properties", &R::Properties),
                      field("required", &R::Required), field("description", &R::Description, json::kOmitEmpty),
                      field("additionalProperties", &R::AdditionalProperties, json::kOmitEmpty));
}

// ---- the catalogue (schema_catalogue.cpp) ----

// A copy of the catalogue's schema for a tool; for a name without an entry the empty object schema
// {"type":"object","properties":{},"required":[]}. The catalogue is built on first use, once, and
// never changes; any number of threads may look it up.
JSONSchema GetToolSchema(std::string_view name);
// The names that have a catalogue entry, in the order the tools are registered.
const std::vector<std::string>& ToolSchemaNames();

// ---- the compact form for short tool lists (schema_simplify.cpp) ----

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

}  // namespace harborvault::types
