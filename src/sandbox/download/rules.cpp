// What a download may send and follow: URLs parsed and resolved the way an HTTP client does, the
// texts that hide a password, and the rules for header names, values and redirects.
#include "sandbox/download/rules.hpp"

#include <cstring>
#include <initializer_list>
#include <string>

#include "sandbox/constants.hpp"
#include "sandbox/download/download.hpp"
#include "util/strings.hpp"

namespace harborvault::sandbox::download {
namespace {

// Accept what a browser would send: spaces and other unsafe bytes in the path are percent-encoded.
constexpr unsigned kURLFlags = CURLU_ALLOW_SPACE | CURLU_URLENCODE;

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* s = nullptr;
  if (curl::url_get(u, part, &s, flags) != CURLUE_OK || s == nullptr) return "";
  std::string out(s);
  curl::free(s);
  return out;
}

ParsedURL describe(CURLU* u) {
  ParsedURL p{urlPart(u, CURLUPART_URL), urlPart(u, CURLUPART_SCHEME), urlPart(u, CURLUPART_HOST),
              urlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  p.host = util::ToLowerASCII(p.host);
  return p;
}

}  // namespace

// libcurl's messages start with a capital ("Failed to connect ..."); the program's are lower case.
// Words in capitals ("SSL certificate problem") keep theirs.
std::string lowerFirstWord(std::string s) {
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

// The most specific text libcurl has for a failed transfer.
std::string curlText(CURLcode rc, const char* errorBuffer) {
  std::string text = errorBuffer != nullptr && errorBuffer[0] != '\0' ? errorBuffer : curl::easy_strerror(rc);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return lowerFirstWord(std::move(text));
}

// ---- URLs ----

// ref resolved against base (ref may be absolute, of any scheme); nullopt base parses ref alone.
Result<ParsedURL> parseURL(const std::string* base, const std::string& ref) {
  URLHandle u(curl::url());
  if (!u) return Error("out of memory");
  if (base != nullptr) {
    if (CURLUcode rc = curl::url_set(u.get(), CURLUPART_URL, base->c_str(), kURLFlags); rc != CURLUE_OK) {
      return Error(lowerFirstWord(curl::url_strerror(rc)));
    }
  }
  unsigned flags = kURLFlags | (base != nullptr ? CURLU_NON_SUPPORT_SCHEME : 0);
  if (CURLUcode rc = curl::url_set(u.get(), CURLUPART_URL, ref.c_str(), flags); rc != CURLUE_OK) {
    return Error(lowerFirstWord(curl::url_strerror(rc)));
  }
  return describe(u.get());
}

// The URL without its user information and fragment, as a Referer carries it.
std::string refererText(const std::string& url) {
  URLHandle u(curl::url());
  if (!u || curl::url_set(u.get(), CURLUPART_URL, url.c_str(), kURLFlags) != CURLUE_OK) return "";
  curl::url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl::url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl::url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return urlPart(u.get(), CURLUPART_URL);
}

std::string refererOrigin(const ParsedURL& url) {
  const bool defaultPort = (url.scheme == "http" && url.port == "80") || (url.scheme == "https" && url.port == "443");
  return url.scheme + "://" + url.host + (defaultPort ? "" : ":" + url.port) + "/";
}

// The URL with the password of its user information replaced, for log lines and error texts.
std::string redactPassword(std::string_view url, std::string_view replacement) {
  std::size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  start += 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += replacement;
  out += url.substr(start + at);
  return out;
}

// The URL names no host ("http:///x"): nothing to connect to.
bool hostMissing(std::string_view url) {
  std::size_t start = url.find("://");
  return start != std::string_view::npos && (start + 3 >= url.size() || std::strchr("/?#", url[start + 3]) != nullptr);
}

// ---- headers ----

bool isTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Control characters other than tab would end the header line early: CR and LF in a value are
// how one request smuggles another, so such a value is refused rather than sent.
bool validHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Framing and addressing headers are the client library's own business: a client value for them
// would contradict the body actually sent or the host actually contacted.
bool writtenByClientLibrary(std::string_view name) {
  return name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer";
}

bool sameOrigin(const ParsedURL& a, const ParsedURL& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Credentials that must not follow a redirect to another origin. Besides the standard headers,
// services take keys in headers of their own naming (X-Api-Key, Private-Token, X-Auth-Secret...):
// any name that looks like one is dropped, at worst costing a harmless header.
bool isSensitiveHeader(std::string_view name) {
  const std::string lower = util::ToLowerASCII(name);
  if (lower == "cookie" || lower == "cookie2") return true;
  for (std::string_view part : {"auth", "key", "token", "secret"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

namespace {

constexpr std::string_view kAllowedMethods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "PATCH", "OPTIONS"};

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    if (!isTokenChar(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
    upper = c == '-';
  }
  return out;
}

}  // namespace harborvault::sandbox::download

namespace harborvault::sandbox {

using namespace download;

Status Service::validateDownloadFileRequest(const DownloadFileRequest& req) const {
  if (req.URL.empty()) return Error("URL cannot be empty");
  if (req.Path.empty()) return Error("invalid path");
  if (req.Path.size() > kMaxPathLength) {
    return Error("path length exceeds maximum allowed length of " + std::to_string(kMaxPathLength));
  }
  bool http = req.URL.starts_with("http://") && req.URL.size() > 7;
  bool https = req.URL.starts_with("https://") && req.URL.size() > 8;
  if (!http && !https) return Error("invalid URL format, must start with http:// or https://");
  if (!req.Method.empty()) {
    bool allowed = false;
    for (std::string_view m : kAllowedMethods) allowed = allowed || req.Method == m;
    if (!allowed) return Error("invalid HTTP method: " + req.Method);
  }
  return {};
}

}  // namespace harborvault::sandbox
