// Keeps credentials that travel inside URLs out of the log: wherever a URL appears in a text, its
// user information (name and password) and the values of query parameters that conventionally
// carry secrets become "[REDACTED]". The logger applies this to every text it writes, so no caller
// has to remember it; the network transports add the header credentials of tool arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace harborvault::util {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// token, access_token, api_key, key, secret, password, sig, signature, in any letter case.
bool IsSecretQueryParameter(std::string_view name);

// text with the credentials of every URL in it ("scheme://...", up to a blank, a quote or an angle
// bracket) replaced; nullopt when there is nothing to replace, which costs no copy. Applying it to
// its own result changes nothing more.
std::optional<std::string> RedactURLs(std::string_view text);

// The same as a text in every case.
std::string RedactedURLs(std::string_view text);

}  // namespace harborvault::util
