/*
 * Finds and masks header credentials in JSON values. NeedsRedaction is the cheap test that stops
 * at the first hit, and Redacted builds the masked copy. Both walk arrays and objects recursively
 * and rely on the same two checks, one for object keys and one for "Name: value" texts, so a
 * change to either check reaches both.
 */
#include "http/redact.hpp"

#include <array>

namespace harborvault::http {
namespace {

bool isCredentialKey(std::string_view key) {
  static constexpr std::array<std::string_view, 4> kKeys = {"authorization", "proxy-authorization", "cookie",
                                                            "x-api-key"};
  for (std::string_view k : kKeys) {
    if (json::equalFoldASCII(key, k)) return true;
  }
  return false;
}

// A header written out as one text, "Authorization: Bearer ...": the length of its name and colon.
std::size_t credentialHeaderPrefix(std::string_view s) {
  // Only the first colon counts, and blanks before it are ignored: "Cookie : a=b" gives 8, the
  // name, the blank and the colon. Zero can stand for no credential because a match is always
  // longer.
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return 0;
  std::string_view name = s.substr(0, colon);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return isCredentialKey(name) ? colon + 1 : 0;
}

bool stringNeedsRedaction(std::string_view s) { return credentialHeaderPrefix(s) != 0; }

}  // namespace

bool NeedsRedaction(const json::Value& value) {
  switch (value.kind()) {
    case boost::json::kind::string:
      return stringNeedsRedaction(value.get_string());
    case boost::json::kind::array:
      for (const json::Value& e : value.get_array()) {
        if (NeedsRedaction(e)) return true;
      }
      return false;
    case boost::json::kind::object:
      for (const auto& kv : value.get_object()) {
        if (isCredentialKey(kv.key()) || NeedsRedaction(kv.value())) return true;
      }
      return false;
    default:
      return false;
  }
}

json::Value Redacted(const json::Value& value) {
  switch (value.kind()) {
    case boost::json::kind::string: {
      std::string_view s = value.get_string();
      std::size_t n = credentialHeaderPrefix(s);
      if (n == 0) return value;
      // The header's name keeps its spelling: "Authorization: Bearer abc" has a prefix of 14
      // characters and becomes "Authorization: [REDACTED]".
      return json::Value(std::string(s.substr(0, n)) + " " + std::string(kRedacted));
    }
    case boost::json::kind::array: {
      boost::json::array out;
      out.reserve(value.get_array().size());
      for (const json::Value& e : value.get_array()) out.push_back(Redacted(e));
      return out;
    }
    case boost::json::kind::object: {
      boost::json::object out;
      out.reserve(value.get_object().size());
      for (const auto& kv : value.get_object()) {
        // Whatever the header's value is (a text, a list of texts), none of it reaches the log.
        out.emplace(kv.key(), isCredentialKey(kv.key()) ? json::Value(kRedacted) : Redacted(kv.value()));
      }
      return out;
    }
    // Numbers, booleans and null hold no text to mask and are copied as they are.
    default:
      return value;
  }
}

}  // namespace harborvault::http
