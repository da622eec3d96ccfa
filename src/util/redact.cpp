#include "util/redact.hpp"

#include <array>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace harborvault::util {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSchemeChar(char c) { return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// Where a URL written inside other text ends: quotes and brackets around it, blanks after it.
bool endsURL(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

using Span = std::pair<std::size_t, std::size_t>;  // [first, last) of text to replace

// The spans of one URL whose scheme separator "://" is at sep, and where the URL ends.
std::size_t collect(std::string_view text, std::size_t sep, std::vector<Span>& spans) {
  std::size_t end = sep + 3;
  while (end < text.size() && !endsURL(text[end])) ++end;
  const std::size_t authStart = sep + 3;
  std::size_t authEnd = authStart;
  while (authEnd < end && text[authEnd] != '/' && text[authEnd] != '?' && text[authEnd] != '#') ++authEnd;
  std::string_view authority = text.substr(authStart, authEnd - authStart);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos && at > 0 && authority.substr(0, at) != kRedacted) {
    spans.emplace_back(authStart, authStart + at);
  }
  std::size_t query = text.find('?', authEnd);
  if (query == std::string_view::npos || query >= end) return end;
  std::size_t queryEnd = text.find('#', query);
  if (queryEnd == std::string_view::npos || queryEnd > end) queryEnd = end;
  for (std::size_t p = query + 1; p < queryEnd;) {
    std::size_t amp = p;
    while (amp < queryEnd && text[amp] != '&' && text[amp] != ';') ++amp;
    std::string_view param = text.substr(p, amp - p);
    if (std::size_t eq = param.find('='); eq != std::string_view::npos) {
      std::string_view value = param.substr(eq + 1);
      if (IsSecretQueryParameter(param.substr(0, eq)) && !value.empty() && value != kRedacted) {
        spans.emplace_back(p + eq + 1, amp);
      }
    }
    p = amp + 1;
  }
  return end;
}

}  // namespace

bool IsSecretQueryParameter(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kNames = {"token",  "access_token", "api_key", "key",
                                                             "secret", "password",     "sig",     "signature"};
  for (std::string_view n : kNames) {
    if (json::equalFoldASCII(name, n)) return true;
  }
  return false;
}

std::optional<std::string> RedactURLs(std::string_view text) {
  std::vector<Span> spans;
  for (std::size_t pos = 0;;) {
    std::size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    // A scheme starts with a letter; "://" after anything else is not a URL.
    std::size_t start = sep;
    while (start > 0 && isSchemeChar(text[start - 1])) --start;
    while (start < sep && !isAlpha(text[start])) ++start;
    pos = start == sep ? sep + 3 : collect(text, sep, spans);
  }
  if (spans.empty()) return std::nullopt;
  std::string out;
  out.reserve(text.size() + spans.size() * kRedacted.size());
  std::size_t copied = 0;
  for (const auto& [first, last] : spans) {
    out.append(text.substr(copied, first - copied));
    out.append(kRedacted);
    copied = last;
  }
  out.append(text.substr(copied));
  return out;
}

std::string RedactedURLs(std::string_view text) {
  std::optional<std::string> r = RedactURLs(text);
  return r ? std::move(*r) : std::string(text);
}

}  // namespace harborvault::util
