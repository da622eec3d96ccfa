// The JSON Schema checks a tool call's arguments get before the tool runs: the keywords tool
// schemas use (type, properties, required, items, enum, bounds, lengths, pattern, default), compiled
// once when the tool is added so that a schema this server cannot enforce is refused up front.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace harborvault::mcp {

class Schema {
 public:
  // Refuses what cannot be enforced as written: an unknown type word, a pattern that does not
  // compile, a bound that is not a number, a default that its own property would reject, and the
  // combining keywords (anyOf, $ref, ...). Annotations (description, examples, format, ...) pass.
  static Result<std::shared_ptr<const Schema>> Compile(const json::Value& schema);

  // For a tool call: absent arguments (null) become an empty object, the defaults of absent
  // top-level properties are filled in, then args is checked. A whole number written as 3.0 for
  // an integer argument becomes 3, so that it decodes. Errors read
  // "missing required argument \"path\"" or "argument \"timeout\": expected integer, got string".
  Status PrepareArguments(json::Value& args) const;

  // Checks any value (a tool's structured output, in tests) without changing it.
  Status Validate(const json::Value& value) const;

 private:
  enum TypeBit : unsigned {
    kNull = 1,
    kBoolean = 2,
    kObject = 4,
    kArray = 8,
    kNumber = 16,
    kString = 32,
    kInteger = 64,
  };
  static Result<std::shared_ptr<Schema>> compile(const json::Value& schema, const std::string& where);
  Status check(json::Value& v, bool normalise, const std::string& path) const;

  unsigned types = 0;  // 0: any type
  std::map<std::string, std::shared_ptr<const Schema>> properties;
  std::vector<std::string> required;
  std::shared_ptr<const Schema> items;
  bool closed = false;                       // additionalProperties false
  std::shared_ptr<const Schema> additional;  // additionalProperties as a schema
  std::optional<std::vector<json::Value>> enumValues;
  std::optional<double> minimum, maximum, exclusiveMinimum, exclusiveMaximum;
  std::optional<std::int64_t> minLength, maxLength;
  std::string patternText;
  struct CompiledPattern;  // the regular expression, kept out of this header
  std::shared_ptr<const CompiledPattern> pattern;
  json::Value defaultValue;  // null: none
};

}  // namespace harborvault::mcp
