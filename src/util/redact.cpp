#include "util/redact.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace harborvault::util {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSchemeChar(char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; }
bool isNameChar(char c) { return isAlpha(c) || isDigit(c) || c == '_' || c == '-' || c == '.'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Where a word written inside other text ends: quotes and brackets around it, blanks after it.
bool endsWord(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

// An assignment's value also ends where a shell or a query string starts the next one.
bool endsValue(char c) { return endsWord(c) || c == '&' || c == ';'; }

bool containsFold(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (json::equalFoldASCII(hay.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

using Span = std::pair<std::size_t, std::size_t>;  // [first, last) of text to replace

void addSpan(std::string_view text, std::size_t first, std::size_t last, std::vector<Span>& spans) {
  if (first >= last || text.substr(first, last - first) == kRedacted) return;
  spans.emplace_back(first, last);
}

// The spans of one URL whose scheme separator "://" is at sep, and where the URL ends.
std::size_t collectURL(std::string_view text, std::size_t sep, std::vector<Span>& spans) {
  std::size_t end = sep + 3;
  while (end < text.size() && !endsWord(text[end])) ++end;
  const std::size_t authStart = sep + 3;
  std::size_t authEnd = authStart;
  while (authEnd < end && text[authEnd] != '/' && text[authEnd] != '?' && text[authEnd] != '#') ++authEnd;
  std::string_view authority = text.substr(authStart, authEnd - authStart);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos && at > 0) {
    addSpan(text, authStart, authStart + at, spans);
  }
  std::size_t query = text.find('?', authEnd);
  if (query == std::string_view::npos || query >= end) return end;
  std::size_t queryEnd = text.find('#', query);
  if (queryEnd == std::string_view::npos || queryEnd > end) queryEnd = end;
  for (std::size_t p = query + 1; p < queryEnd;) {
    std::size_t amp = p;
    while (amp < queryEnd && text[amp] != '&' && text[amp] != ';') ++amp;
    std::string_view param = text.substr(p, amp - p);
    if (std::size_t eq = param.find('='); eq != std::string_view::npos && IsSecretQueryParameter(param.substr(0, eq))) {
      addSpan(text, p + eq + 1, amp, spans);
    }
    p = amp + 1;
  }
  return end;
}

void collectURLs(std::string_view text, std::vector<Span>& spans) {
  for (std::size_t pos = 0;;) {
    std::size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) return;
    // A scheme starts with a letter; "://" after anything else is not a URL.
    std::size_t start = sep;
    while (start > 0 && isSchemeChar(text[start - 1])) --start;
    while (start < sep && !isAlpha(text[start])) ++start;
    pos = start == sep ? sep + 3 : collectURL(text, sep, spans);
  }
}

// NAME=value: TOKEN=..., --api-key=..., DB_PASSWORD=...
void collectAssignments(std::string_view text, std::vector<Span>& spans) {
  for (std::size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
    std::size_t start = eq;
    while (start > 0 && isNameChar(text[start - 1])) --start;
    if (!IsSecretName(text.substr(start, eq - start))) continue;
    std::size_t end = eq + 1;
    while (end < text.size() && !endsValue(text[end])) ++end;
    addSpan(text, eq + 1, end, spans);
  }
}

// Where the word starting at or after pos begins and ends, blanks before it skipped.
Span nextWord(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isBlank(text[pos])) ++pos;
  std::size_t end = pos;
  while (end < text.size() && !endsWord(text[end])) ++end;
  return {pos, end};
}

bool wordStartsAt(std::string_view text, std::size_t i) { return i == 0 || !isNameChar(text[i - 1]); }

// "Bearer x" anywhere, and "Name: value" of a credential header.
void collectHeaders(std::string_view text, std::vector<Span>& spans) {
  // The scheme as HTTP writes it: "a bearer token" in a sentence is no credential.
  static constexpr std::string_view kBearer = "Bearer";
  for (std::size_t i = text.find(kBearer); i != std::string_view::npos; i = text.find(kBearer, i + 1)) {
    if (!wordStartsAt(text, i) || i + kBearer.size() >= text.size()) continue;
    std::size_t after = i + kBearer.size();
    if (!isBlank(text[after])) continue;
    auto [first, last] = nextWord(text, after);
    addSpan(text, first, last, spans);
  }
  for (std::size_t colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
    std::size_t nameEnd = colon;
    while (nameEnd > 0 && isBlank(text[nameEnd - 1])) --nameEnd;
    std::size_t start = nameEnd;
    while (start > 0 && isNameChar(text[start - 1])) --start;
    std::string_view name = text.substr(start, nameEnd - start);
    if (!IsCredentialHeader(name)) continue;
    if (json::equalFoldASCII(name, "authorization") || json::equalFoldASCII(name, "proxy-authorization")) {
      // "Authorization: Scheme credential" is hidden whole; one word alone is the secret.
      Span scheme = nextWord(text, colon + 1);
      Span credential = nextWord(text, scheme.second);
      bool schemeWord = scheme.first < scheme.second && scheme.second < text.size() && isBlank(text[scheme.second]) &&
                        credential.first < credential.second &&
                        std::all_of(text.begin() + scheme.first, text.begin() + scheme.second,
                                    [](char c) { return isAlpha(c) || c == '-'; });
      Span secret = schemeWord ? Span{scheme.first, credential.second} : scheme;
      addSpan(text, secret.first, secret.second, spans);
    } else {
      // A cookie list or a key runs to the end of the line it is written on.
      std::size_t first = colon + 1;
      while (first < text.size() && isBlank(text[first])) ++first;
      std::size_t last = first;
      while (last < text.size() && text[last] != '\n' && text[last] != '\r' && text[last] != '"' &&
             text[last] != '\'') {
        ++last;
      }
      while (last > first && isBlank(text[last - 1])) --last;
      addSpan(text, first, last, spans);
    }
  }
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

bool IsSecretName(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kParts = {"token", "secret", "password", "passwd", "key"};
  for (std::string_view p : kParts) {
    if (containsFold(name, p)) return true;
  }
  return false;
}

bool IsCredentialHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kNames = {"authorization", "proxy-authorization", "cookie",
                                                             "set-cookie", "x-api-key"};
  for (std::string_view n : kNames) {
    if (json::equalFoldASCII(name, n)) return true;
  }
  return false;
}

std::optional<std::string> RedactSecrets(std::string_view text) {
  std::vector<Span> spans;
  collectURLs(text, spans);
  collectAssignments(text, spans);
  collectHeaders(text, spans);
  if (spans.empty()) return std::nullopt;
  // The rules overlap (a query parameter is also an assignment): each stretch is hidden once.
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size() + spans.size() * kRedacted.size());
  std::size_t copied = 0;
  for (std::size_t k = 0; k < spans.size();) {
    std::size_t first = std::max(spans[k].first, copied), last = spans[k].second;
    for (++k; k < spans.size() && spans[k].first <= last; ++k) last = std::max(last, spans[k].second);
    if (first >= last) continue;
    out.append(text.substr(copied, first - copied));
    out.append(kRedacted);
    copied = last;
  }
  out.append(text.substr(copied));
  if (out == text) return std::nullopt;
  return out;
}

std::string RedactedSecrets(std::string_view text) {
  std::optional<std::string> r = RedactSecrets(text);
  return r ? std::move(*r) : std::string(text);
}

}  // namespace harborvault::util
