// The compact form of the tool schemas, for clients that ask for a short tool list: descriptions cut
// at their first marker and to 150 bytes, properties without limits, patterns and examples.
#include <array>
#include <map>
#include <memory>

#include "tools/schemas.hpp"

namespace harborvault::tools {

namespace {

// Tried in this order on the text as cut so far; each cut can only shorten it.
constexpr std::array<std::string_view, 6> kCutMarkers = {
    "Use this tool when you need to:", "Use for", "Common uses:", "IMPORTANT:", "Examples:", " / "};

constexpr std::array<std::string_view, 3> kKeywordMarkers = {"Keywords:", "关键词：", "关键词:"};

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::optional<std::size_t> findIndex(std::string_view text, std::string_view marker) {
  std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::optional<std::size_t> findKeywordsIndex(std::string_view text) {
  for (std::string_view marker : kKeywordMarkers) {
    if (auto at = findIndex(text, marker)) return at;
  }
  return std::nullopt;
}

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::string SimplifyDescription(std::string_view text) {
  if (text.empty()) return {};
  if (auto at = findKeywordsIndex(text)) text = text.substr(0, *at);
  for (std::string_view marker : kCutMarkers) {
    if (auto at = findIndex(text, marker)) text = text.substr(0, *at);
  }
  text = trimSpace(text);
  if (text.size() <= kMaxCompactDescription) return std::string(text);
  // Back off to the start of the character that the byte limit falls into, so the compact text
  // stays valid UTF-8.
  std::size_t cut = kMaxCompactDescription;
  while (cut > 0 && isContinuationByte(text[cut])) --cut;
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

Items simplifyItems(const Items& items) {
  Items out;
  out.Type = items.Type;
  out.Description = SimplifyDescription(items.Description);
  out.Enum = items.Enum;
  if (items.Properties) {
    // The members of listed objects are what a client must send: kept, in their compact form.
    auto members = std::make_shared<std::map<std::string, Property>>();
    for (const auto& [name, prop] : *items.Properties) (*members)[name] = SimplifyProperty(prop);
    out.Properties = std::move(members);
  }
  out.Required = items.Required;
  return out;
}

Property SimplifyProperty(const Property& prop) {
  Property out;
  out.Type = prop.Type;
  out.Description = SimplifyDescription(prop.Description);
  if (prop.ItemsOf) out.ItemsOf = simplifyItems(*prop.ItemsOf);
  out.Enum = prop.Enum;
  out.Default = prop.Default;
  return out;
}

JSONSchema SimplifySchema(const JSONSchema& schema) {
  JSONSchema out;
  out.Type = schema.Type;
  out.Properties.emplace();
  if (schema.Properties) {
    for (const auto& [name, prop] : *schema.Properties) (*out.Properties)[name] = SimplifyProperty(prop);
  }
  out.Required = schema.Required;
  out.Description = SimplifyDescription(schema.Description);
  return out;
}

}  // namespace harborvault::tools
