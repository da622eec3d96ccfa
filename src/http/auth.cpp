#include "http/auth.hpp"

#include <cstddef>

#include "util/json.hpp"

namespace harborvault::http {

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Every byte of b is compared, against a repeated when it is shorter, and differences are only
  // collected: no branch depends on the secret's bytes.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  if (a.empty()) return b.empty();
  for (std::size_t i = 0; i < b.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i % a.size()] ^ b[i]);
  }
  // Keeps the compiler from turning the loop into one that stops at the first difference.
  asm volatile("" : "+r"(diff));
  return diff == 0;
}

bool BearerTokenMatches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "bearer";
  if (token.empty() || authorization.size() <= kScheme.size() ||
      !json::equalFoldASCII(authorization.substr(0, kScheme.size()), kScheme) || authorization[kScheme.size()] != ' ') {
    return false;
  }
  std::string_view presented = authorization.substr(kScheme.size());
  while (!presented.empty() && presented.front() == ' ') presented.remove_prefix(1);
  // The engine has already trimmed trailing blanks off the field value.
  return ConstantTimeEquals(token, presented);
}

}  // namespace harborvault::http
