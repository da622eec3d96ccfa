// The outputSchema of a tool, derived from its response record's JSON field table so that it
// describes exactly what the writer produces: clients check structuredContent against it.
// Absent-able lists, maps and references may be null; fields the writer omits when empty are not
// required; "any" values are unconstrained; times are RFC 3339 strings.
#pragma once

#include <boost/json.hpp>
#include <tuple>
#include <type_traits>
#include <utility>

#include "util/json.hpp"
#include "util/time.hpp"

namespace harborvault::tools {
namespace detail {

template <class T>
boost::json::object schemaOf();

// The same schema that also admits null (an unconstrained schema already does).
inline boost::json::object orNull(boost::json::object s) {
  if (auto* t = s.if_contains("type"); t != nullptr && t->is_string()) {
    boost::json::array both;
    both.emplace_back(t->get_string());
    both.emplace_back("null");
    *t = std::move(both);
  }
  return s;
}

template <class R>
boost::json::object recordSchema() {
  // A record that holds itself (a tree node's children) is described in full once; inside itself
  // it is only an object, since the checks this server and its clients share have no references.
  static thread_local bool expanding = false;
  if (expanding) return {{"type", "object"}};
  expanding = true;
  struct Done {
    ~Done() { expanding = false; }
  } done;
  boost::json::object properties;
  boost::json::array required;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = std::remove_cvref_t<decltype(std::declval<const R&>().*(f.member))>;
              properties[f.key] = schemaOf<M>();
              if (!(f.flags & (json::kOmitEmpty | json::kOmitAbsent))) required.emplace_back(f.key);
            }(),
            ...);
      },
      json::tableOf<R>().fields);
  boost::json::object s;
  s["type"] = "object";
  s["properties"] = std::move(properties);
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

template <class T>
boost::json::object schemaOf() {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, harborvault::Time>) {
    return {{"type", "string"}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {{"type", "boolean"}};
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return {{"type", "integer"}};
  } else if constexpr (std::is_integral_v<T>) {
    return {{"type", "integer"}, {"minimum", 0}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return {{"type", "number"}};
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return {};
  } else if constexpr (json::IsOptional<T>::value) {
    return orNull(schemaOf<typename T::value_type>());
  } else if constexpr (json::IsSharedPtr<T>::value) {
    return orNull(schemaOf<std::remove_const_t<typename T::element_type>>());
  } else if constexpr (json::IsVector<T>::value) {
    return {{"type", "array"}, {"items", schemaOf<typename T::value_type>()}};
  } else if constexpr (json::IsMap<T>::value) {
    return {{"type", "object"}, {"additionalProperties", schemaOf<typename T::mapped_type>()}};
  } else if constexpr (json::Record<T>) {
    return recordSchema<T>();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON encoding");
  }
}

}  // namespace detail

// The outputSchema of a tool whose structured result is an R (always an object).
template <json::Record R>
json::Value OutputSchemaFor() {
  return detail::recordSchema<R>();
}

}  // namespace harborvault::tools
