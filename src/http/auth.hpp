// Bearer-token authentication of the network transports: whether a request's Authorization header
// carries the server's token. The comparison must not tell a client, through its timing, how much
// of a guess was right.
#pragma once

#include <string_view>

namespace harborvault::http {

// True when a and b hold the same bytes. The time taken depends on the length of b (the guess)
// only, never on where the first difference lies or on the content of a.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// True when authorization is "Bearer <token>" for exactly this token: the scheme in any letter
// case, then one or more spaces. An empty token never matches.
bool BearerTokenMatches(std::string_view authorization, std::string_view token);

}  // namespace harborvault::http
