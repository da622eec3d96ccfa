// Which browser pages may talk to the network transports: the CORS response headers, the Origin
// check that refuses pages of other sites, and the Host check against DNS rebinding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/engine/http_message.hpp"
#include "util/logger.hpp"

namespace harborvault::http {

// The allowed origins when the operator names none: pages served from this machine, any port.
inline constexpr std::string_view kDefaultAllowedOrigins =
    "http://localhost:*,http://127.0.0.1:*,http://[::1]:*,https://localhost:*,https://127.0.0.1:*,https://[::1]:*";

// Splits a comma-separated list of origins, trimming blanks and dropping empty entries.
std::vector<std::string> ParseAllowedOrigins(std::string_view list);

// True when origin matches an entry: "*" matches all, "scheme://host:*" that scheme and host with
// any port or none, anything else the same text. Letter case does not count: schemes and host
// names are case-insensitive.
bool originAllowed(std::string_view origin, const std::vector<std::string>& allowed);

// The two transports publish different methods and headers.
enum class CorsProfile { HTTP, SSE };

// Sets the CORS headers when the request carries an allowed Origin; never a status or a body.
void setCORSHeaders(HttpResponse& w, const HttpRequest& r, const std::vector<std::string>& allowed,
                    CorsProfile profile);

// True when a listen host is a loopback address or "localhost", which turns the Host check on.
bool isLoopbackListenHost(std::string_view host);

// True for a Host header naming localhost, 127.0.0.1 or [::1], with or without a port, and for an
// absent one (no browser sends a request without it).
bool hostAllowed(std::string_view hostHeader);

// The refusal of a page of another site before anything else runs on its request (403 "Origin not
// allowed", Warn "origin not allowed"). A preflight passes: it is answered without CORS headers,
// which tells the browser enough. False when w is the refusal.
bool refuseForeignOrigin(HttpResponse& w, const HttpRequest& r, const std::vector<std::string>& allowed,
                         const Logger& logger);

// The opening every browser-facing route shares once refuseForeignOrigin has passed: CORS headers
// (when on) for allowed origins and the answer to a preflight. False when w is already the answer.
bool openBrowserRoute(HttpResponse& w, const HttpRequest& r, bool enableCORS, const std::vector<std::string>& allowed,
                      CorsProfile profile);

}  // namespace harborvault::http
