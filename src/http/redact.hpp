// Keeps credentials out of the log: tool arguments and URLs are logged with header secrets and URL
// passwords replaced by "[REDACTED]".
#pragma once

#include <string>
#include <string_view>

#include "util/json.hpp"

namespace harborvault::http {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// True when value holds, at any depth, a credential header (Authorization, Proxy-Authorization,
// Cookie, X-Api-Key, any letter case) as an object key, or a URL string with a password.
bool NeedsRedaction(const json::Value& value);
// A copy of value with those credentials replaced; call only when NeedsRedaction (it copies all).
json::Value Redacted(const json::Value& value);
// "scheme://user:secret@host/..." becomes "scheme://user:[REDACTED]@host/..."; other text unchanged.
std::string RedactURL(std::string_view url);

}  // namespace harborvault::http
