/*
 * Judges browser requests by the text of their Origin and Host headers and writes the CORS
 * response headers. originAllowed is the single matching rule: refuseForeignOrigin and
 * setCORSHeaders both ask it, so the origins that are refused and those that get headers cannot
 * drift apart. On a route, refuseForeignOrigin comes first and openBrowserRoute after it; when
 * either returns false the response is already filled in and the caller must stop. Nothing here
 * keeps state between calls.
 */
#include "http/cors.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "util/json.hpp"
#include "util/strings.hpp"

namespace harborvault::http {
namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "scheme://host:*" against an origin: the same scheme and host, then nothing or ":digits".
bool matchesAnyPort(std::string_view origin, std::string_view entry) {
  // Needs an entry ending in ":*", as originAllowed has checked; on a shorter one the subtraction
  // would wrap.
  std::string_view base = entry.substr(0, entry.size() - 2);
  if (origin.size() < base.size() || !json::equalFoldASCII(origin.substr(0, base.size()), base)) return false;
  std::string_view rest = origin.substr(base.size());
  return rest.empty() || (rest.front() == ':' && allDigits(rest.substr(1)));
}

}  // namespace

std::vector<std::string> ParseAllowedOrigins(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = util::TrimSpace(list.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    // Must come before the remove_prefix: npos + 1 wraps to 0, nothing would be removed and the
    // loop would never end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

bool originAllowed(std::string_view origin, const std::vector<std::string>& allowed) {
  for (const std::string& entry : allowed) {
    // An origin is scheme, host and port: ignoring letter case ignores it where it does not count,
    // as browsers and the Host check do.
    if (entry == "*" || json::equalFoldASCII(entry, origin)) return true;
    // An entry without "://", such as "localhost:*", gets no port wildcard and matches only as
    // literal text.
    if (entry.size() > 2 && entry.ends_with(":*") && entry.find("://") != std::string::npos &&
        matchesAnyPort(origin, entry)) {
      return true;
    }
  }
  return false;
}

void setCORSHeaders(HttpResponse& w, const HttpRequest& r, const std::vector<std::string>& allowed,
                    CorsProfile profile) {
  std::string_view origin = r.headers.Get("Origin");
  if (origin.empty() || !originAllowed(origin, allowed)) return;
  // The request's own origin is echoed, also for "*", so that credentials stay usable.
  w.headers.Set("Access-Control-Allow-Origin", origin);
  if (profile == CorsProfile::HTTP) {
    w.headers.Set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
    w.headers.Set("Access-Control-Allow-Headers",
                  "Content-Type, Authorization, Accept, Mcp-Session-Id, MCP-Protocol-Version, Last-Event-ID, "
                  "Mcp-Method, Mcp-Name");
    // Page scripts can read only a few response headers unless others are exposed, and they need
    // the session ID to send it back.
    w.headers.Set("Access-Control-Expose-Headers", "Mcp-Session-Id");
  } else {
    w.headers.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    w.headers.Set("Access-Control-Allow-Headers", "Content-Type, Authorization, Accept, MCP-Protocol-Version");
  }
  w.headers.Set("Access-Control-Max-Age", "3600");
}

bool isLoopbackListenHost(std::string_view host) {
  std::string h = util::ToLowerASCII(host);
  // inet_pton takes a bare address, so "[::1]" has to lose its brackets.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // ::ffff:127.x.x.x is the IPv4 loopback seen through an IPv6 socket.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool hostAllowed(std::string_view hostHeader) {
  if (hostHeader.empty()) return true;
  std::string h = util::ToLowerASCII(hostHeader);
  std::string_view name = h;
  // A bracketed address has colons of its own, so the port is looked for only after the "]":
  // "[::1]:8080" leaves ":8080".
  if (name.front() == '[') {
    std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && allDigits(rest.substr(1)))) return false;
    return name.substr(0, close + 1) == "[::1]";
  }
  std::size_t colon = name.find(':');
  if (colon != std::string_view::npos) {
    // Also turns away an unbracketed "::1": its first colon is followed by ":1", which is not all
    // digits.
    if (!allDigits(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  return name == "localhost" || name == "127.0.0.1";
}

bool refuseForeignOrigin(HttpResponse& w, const HttpRequest& r, const std::vector<std::string>& allowed,
                         const Logger& logger) {
  if (r.method == "OPTIONS") return true;
  // A request without an Origin passes, and so do clients that are not browsers. The check does
  // not depend on CORS being enabled.
  if (std::string_view origin = r.headers.Get("Origin"); !origin.empty() && !originAllowed(origin, allowed)) {
    logger.Warn("origin not allowed", {{"origin", origin}, {"remote_addr", r.remoteAddr}});
    writePlainError(w, 403, "Origin not allowed");
    return false;
  }
  return true;
}

bool openBrowserRoute(HttpResponse& w, const HttpRequest& r, bool enableCORS, const std::vector<std::string>& allowed,
                      CorsProfile profile) {
  // Set before the preflight is answered, so that its 200 carries them.
  if (enableCORS) setCORSHeaders(w, r, allowed, profile);
  if (r.method == "OPTIONS") {
    w.status = 200;
    return false;
  }
  return true;
}

}  // namespace harborvault::http
