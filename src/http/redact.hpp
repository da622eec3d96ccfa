// Keeps header credentials out of the log of tool calls: arguments are logged with the values of
// credential headers replaced by "[REDACTED]". Credentials inside URLs (user information, secret
// query parameters) are the logger's own business (util/redact.hpp), for every line it writes.
#pragma once

#include <string_view>

#include "util/json.hpp"
#include "util/redact.hpp"

namespace harborvault::http {

using util::kRedacted;

// True when value holds, at any depth, a credential header (Authorization, Proxy-Authorization,
// Cookie, X-Api-Key, any letter case) as an object key, or as a "Name: value" text.
bool NeedsRedaction(const json::Value& value);
// A copy of value with those credentials replaced; call only when NeedsRedaction (it copies all).
json::Value Redacted(const json::Value& value);

}  // namespace harborvault::http
