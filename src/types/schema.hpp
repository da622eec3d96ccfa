// The records of a tool input schema (JSONSchema, Property, Items) and their JSON forms; the
// catalogue of the tools' schemas is in tools/schemas.hpp.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace harborvault::types {

struct Property;

struct Items {
  std::string Type;
  std::string Description;
  std::optional<std::vector<std::string>> Enum;
  // For a list of objects: their members and the ones each must have. Held by pointer because a
  // member is itself a Property, which may hold Items again.
  std::shared_ptr<const std::map<std::string, Property>> Properties;
  std::optional<std::vector<std::string>> Required;
};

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

// Written after Property, whose definition the members of listed objects need.
constexpr auto jsonFields(const Items*) {
  using json::field;
  using json::kOmitEmpty;
  return json::fields("Items", field("type", &Items::Type), field("description", &Items::Description, kOmitEmpty),
                      field("enum", &Items::Enum, kOmitEmpty), field("properties", &Items::Properties, kOmitEmpty),
                      field("required", &Items::Required, kOmitEmpty));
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

}  // namespace harborvault::types
