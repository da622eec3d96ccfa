/*
 * Decides at start-up whether a network transport may listen and which bearer token it will
 * demand. ResolveAuth picks the listen host from the transport, takes the token from one source,
 * file or environment, checks its characters, and only then weighs a missing token against how far
 * the host reaches. No state is kept between calls, and a refusal comes back as an error value for
 * the caller to act on.
 */
#include "app/auth_setup.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "http/cors.hpp"
#include "util/strings.hpp"

namespace harborvault::app {
namespace {

// Compared after each chunk is appended, so content never holds more than this plus one 4096-byte
// buffer. A file of exactly 65536 bytes passes; one byte more is refused.
constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;

// Returns a view into the caller's text, so copy the result before that text goes away.
std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A failed or empty lookup counts as not loopback, so doubt leads to a token being required. One
// address outside loopback settles the answer and ends the loop.
bool resolvesToLoopbackOnly(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  bool loopback = true;
  for (addrinfo* a = found; a != nullptr && loopback; a = a->ai_next) {
    char text[NI_MAXHOST];
    // The loopback test reads text, so each address is turned into its numeric form;
    // NI_NUMERICHOST keeps a host name from appearing there instead.
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
      loopback = false;
    } else {
      loopback = http::isLoopbackListenHost(text);
    }
  }
  ::freeaddrinfo(found);
  return loopback;
}

}  // namespace

Result<std::string> ReadTokenFile(const std::string& path) {
  auto failed = [&](std::string_view op, int err) {
    return Wrap("failed to read auth token file", PathError(op, path, err));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed("open", errno);
  // A token is short; a path to something endless (a device, a pipe that never ends) must not
  // hold up the start.
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is saved first.
      int err = errno;
      ::close(fd);
      return failed("read", err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > kMaxTokenFileBytes) {
      ::close(fd);
      return Error("auth token file " + path + " is larger than " + std::to_string(kMaxTokenFileBytes) + " bytes");
    }
  }
  ::close(fd);
  std::string token(trimBlanks(content));
  if (token.empty()) return Error("auth token file " + path + " holds no token");
  return token;
}

bool ListensOnLoopbackOnly(std::string_view host) {
  if (util::ToLowerASCII(host) == "localhost") return resolvesToLoopbackOnly("localhost");
  return http::isLoopbackListenHost(host);
}

Result<AuthSetup> ResolveAuth(const Options& options, const std::optional<std::string>& envToken) {
  AuthSetup setup;
  if (options.transport == "http") {
    setup.listenHost = options.httpHost;
  } else if (options.transport == "sse") {
    setup.listenHost = options.sseHost;
  } else {
    return setup;
  }
  const bool fromFile = !options.authTokenFile.empty();
  // Only the variable's presence is tested: one set to an empty value still conflicts with the
  // file.
  if (fromFile && envToken) {
    return Error("both -auth-token-file and " + std::string(kAuthTokenEnv) + " are set; give the token one way");
  }
  if (fromFile) {
    Result<std::string> token = ReadTokenFile(options.authTokenFile);
    if (!token.ok()) return token.error();
    setup.token = std::move(token.value());
    setup.source = "-auth-token-file";
  } else if (envToken) {
    setup.token = std::string(trimBlanks(*envToken));
    if (setup.token.empty()) return Error(std::string(kAuthTokenEnv) + " is set but holds no token");
    setup.source = std::string(kAuthTokenEnv);
  }
  // A client sends the token in a header line: blanks inside it would be cut or refused on the
  // way, control characters end the line.
  for (unsigned char c : setup.token) {
    // "ab cd" fails on 0x20. Bytes of non-ASCII UTF-8 text are 0x80 and up, so the second test
    // refuses them along with DEL.
    if (c <= 0x20 || c >= 0x7f) return Error("the auth token must be printable ASCII without blanks");
  }
  if (setup.token.empty() && !ListensOnLoopbackOnly(setup.listenHost)) {
    if (!options.insecureNoAuth) {
      return Error("listening on " + util::Quote(setup.listenHost) +
                   ", which is not a loopback address, requires a bearer token: give -auth-token-file or set " +
                   std::string(kAuthTokenEnv) + ", or give -insecure-no-auth to serve without one");
    }
    setup.insecure = true;
  }
  return setup;
}

}  // namespace harborvault::app
