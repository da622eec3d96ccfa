// Whether the chosen network transport may start, and with which bearer token: read from the
// -auth-token-file or the HARBORVAULT_AUTH_TOKEN environment variable, required wherever the
// listen address reaches beyond this machine unless the operator says -insecure-no-auth.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/options.hpp"
#include "util/error.hpp"

namespace harborvault::app {

inline constexpr std::string_view kAuthTokenEnv = "HARBORVAULT_AUTH_TOKEN";

struct AuthSetup {
  std::string token;       // empty: requests are not authenticated
  std::string source;      // where the token came from, for the log: "-auth-token-file" or the variable's name
  std::string listenHost;  // the transport's listen host ("" for stdio)
  bool insecure = false;   // a non-loopback address served without a token, as -insecure-no-auth allows
};

// The token a file holds: its content without surrounding blanks and line ends. An empty token
// is an error, as is a file that cannot be read.
Result<std::string> ReadTokenFile(const std::string& path);

// True when a listen host reaches only this machine: a loopback address (127.0.0.0/8, ::1, also
// IPv4-mapped), or "localhost" when every address it resolves to is one. The listener binds what
// the name resolves to, and a hosts file may map "localhost" elsewhere. Any other name, the
// wildcard addresses and "" (every interface) reach further.
bool ListensOnLoopbackOnly(std::string_view host);

// The start-up decision for options.transport ("http" and "sse"; the standard-input transport
// needs none and ignores the settings). envToken is the environment variable's value, when set.
// Errors: both sources at once, an unreadable or empty token, and a non-loopback listen host
// without a token and without -insecure-no-auth. Messages name the settings, never the token.
Result<AuthSetup> ResolveAuth(const Options& options, const std::optional<std::string>& envToken);

}  // namespace harborvault::app
