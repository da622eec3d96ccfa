// Keeps credentials out of the log. Wherever they appear in a text, these become "[REDACTED]":
//   - a URL's user information (name and password) and the values of its query parameters that
//     conventionally carry secrets;
//   - the value of an assignment NAME=value whose NAME contains TOKEN, SECRET, PASSWORD, PASSWD or
//     KEY in any letter case (environment settings and options on command lines);
//   - the credential of a header written as text ("Authorization: Bearer x", "Cookie: ...") and the
//     word after "Bearer" (so written: "a bearer token" in a sentence is none).
// The logger applies this to every text it writes, so no caller has to remember it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace harborvault::util {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// token, access_token, api_key, key, secret, password, sig, signature, in any letter case.
bool IsSecretQueryParameter(std::string_view name);

// A name whose value is a secret: it contains TOKEN, SECRET, PASSWORD, PASSWD or KEY (any case).
bool IsSecretName(std::string_view name);

// Authorization, Proxy-Authorization, Cookie, Set-Cookie, X-Api-Key in any letter case.
bool IsCredentialHeader(std::string_view name);

// text with every credential above replaced; nullopt when there is nothing to replace, which costs
// no copy. Applying it to its own result changes nothing more.
std::optional<std::string> RedactSecrets(std::string_view text);

// The same as a text in every case.
std::string RedactedSecrets(std::string_view text);

}  // namespace harborvault::util
