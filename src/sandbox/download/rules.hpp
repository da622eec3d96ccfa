// The rules download_file applies to what it sends and follows (rules.cpp): URL parsing
// and resolution, password redaction, header checks and which headers survive a redirect. Internal
// to the download code; libcurl itself is reached through curl.hpp.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "sandbox/download/curl.hpp"
#include "util/error.hpp"

namespace harborvault::sandbox::download {

struct EasyDeleter {
  void operator()(CURL* c) const { curl::easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl::slist_free_all(l); }
};
struct URLDeleter {
  void operator()(CURLU* u) const { curl::url_cleanup(u); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;
using URLHandle = std::unique_ptr<CURLU, URLDeleter>;

// libcurl's messages start with a capital ("Failed to connect ..."); the program's are lower case.
// Words in capitals ("SSL certificate problem") keep theirs.
std::string lowerFirstWord(std::string s);
// The most specific text libcurl has for a failed transfer.
std::string curlText(CURLcode rc, const char* errorBuffer);

struct ParsedURL {
  std::string url;     // normalised text, the one sent
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 in brackets
  std::string port;    // the scheme's default when the URL names none
};

// ref resolved against base (ref may be absolute, of any scheme); a null base parses ref alone.
Result<ParsedURL> parseURL(const std::string* base, const std::string& ref);
// The URL without its user information and fragment, as a Referer carries it.
std::string refererText(const std::string& url);
// Only the origin of url ("scheme://host[:port]/"), for a Referer sent to another origin.
std::string refererOrigin(const ParsedURL& url);
// The URL with the password of its user information replaced, for log lines and error texts.
std::string redactPassword(std::string_view url, std::string_view replacement);
// The URL names no host ("http:///x"): nothing to connect to.
bool hostMissing(std::string_view url);

bool isTokenChar(unsigned char c);
bool validHeaderName(std::string_view name);
// Control characters other than tab would end the header line early: CR and LF in a value are
// how one request smuggles another, so such a value is refused rather than sent.
bool validHeaderValue(std::string_view value);
std::string_view trimBlanks(std::string_view s);
// Framing and addressing headers are the client library's own business: a client value for them
// would contradict the body actually sent or the host actually contacted.
bool writtenByClientLibrary(std::string_view name);
// Same scheme, host and port: a redirect that stays at one origin keeps the request's credentials.
bool sameOrigin(const ParsedURL& a, const ParsedURL& b);
// Headers that must not follow a redirect to another origin: Authorization, Proxy-Authorization,
// Cookie, and every name that contains "auth", "key", "token" or "secret" (any letter case), as
// the many ways of sending an API key do.
bool isSensitiveHeader(std::string_view name);
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace harborvault::sandbox::download
