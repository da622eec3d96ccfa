// The start-up decision about the network transports' token, without starting anything: where
// the token comes from, which listen hosts need one, and the refusals.
#include "app/auth_setup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testutil/testutil.hpp"

namespace harborvault::app {
namespace {

namespace fs = std::filesystem;

// Checks the host classification on its own; the Decisions test below relies on it to tell which
// hosts may go without a token.
TEST(AuthSetup, ListenHostsThatStayOnThisMachine) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.9.8.7", true},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"LOCALHOST", true},
      {"localhost", true},
      {"", false},
      {"0.0.0.0", false},
      {"::", false},
      {"[::]", false},
      {"10.0.0.1", false},
      {"192.168.1.10", false},
      {"::ffff:10.0.0.1", false},
      {"example.invalid", false},
      {"localhost.localdomain.invalid", false},
      {"128.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ListensOnLoopbackOnly(c.host), c.loopback) << c.host;
}

// GoogleTest builds a new fixture for each test, so files written by one test are not seen by the
// other.
class AuthSetupTest : public ::testing::Test {
 protected:
  // Writes content and returns the full path. Binary mode keeps "\r\n" as given, and the temporary
  // stream is closed at the end of its statement, so the file is complete before it is read. Using
  // a name again overwrites the earlier file.
  std::string file(std::string_view name, std::string_view content) {
    fs::path p = tmp.path() / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // Sets only the host field that belongs to the transport. Anything other than "sse", so "stdio"
  // too, goes to httpHost.
  Options network(std::string transport, std::string host) {
    Options o;
    o.transport = transport;
    (transport == "sse" ? o.sseHost : o.httpHost) = host;
    return o;
  }
  testutil::TempDir tmp;
};

// Blanks and line ends around the token are dropped, and a file with nothing else in it is
// refused, not taken as an empty token.
TEST_F(AuthSetupTest, TokenFileContentIsTrimmed) {
  struct Case {
    const char* content;
    const char* token;  // nullptr: refused
  };
  const Case cases[] = {
      {"tok-1", "tok-1"},           {"tok-1\n", "tok-1"}, {"tok-1\r\n", "tok-1"},
      {"  \ttok-1  \n\n", "tok-1"}, {"", nullptr},        {" \n\t \r\n", nullptr},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the line ends, so a failing case can be told from its neighbours in
    // the output.
    SCOPED_TRACE(testing::PrintToString(std::string(c.content)));
    std::string path = file("t", c.content);
    Result<std::string> got = ReadTokenFile(path);
    if (c.token) {
      // A failed ASSERT leaves the whole test, not just this case, so value() is not reached on an
      // error.
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value(), c.token);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "auth token file " + path + " holds no token");
    }
  }
  // 70000 bytes is well above the limit of 65536 named in the message; the exact boundary is not
  // tested here.
  std::string big = file("big", std::string(70000, 'a'));
  Result<std::string> tooBig = ReadTokenFile(big);
  ASSERT_FALSE(tooBig.ok());
  EXPECT_EQ(tooBig.error().message(), "auth token file " + big + " is larger than 65536 bytes");
  // A directory can be named like a file, so it must give a read error and not an empty token.
  Result<std::string> dir = ReadTokenFile(tmp.path().string());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "failed to read auth token file: read " + tmp.path().string() + ": is a directory");
}

TEST_F(AuthSetupTest, Decisions) {
  const std::string tokenFile = file("token", "file-token\n");
  // The common tail of the refusals. It starts with a comma because the cases put "listening on"
  // and the quoted host in front of it.
  const std::string needToken =
      ", which is not a loopback address, requires a bearer token: give -auth-token-file or set "
      "HARBORVAULT_AUTH_TOKEN, or give -insecure-no-auth to serve without one";
  struct Case {
    const char* name;
    std::string transport;
    std::string host;
    std::string tokenFile;
    // nullopt means the variable is not set, which is fine on loopback; an empty string means it
    // is set without a token, which is an error.
    std::optional<std::string> env;
    bool insecure;
    // The outcome: an error, or the token, its source and whether the warning is due.
    std::string error;
    std::string token;
    std::string source;
    // Due only when insecure is given and no token was found: the wildcard case with both a token
    // file and insecure expects false.
    bool warn;
  };
  // Error cases leave token, source and warn at their defaults, as these are not compared. The
  // control character case splits its literal because "\x01b" would be read as a single
  // hexadecimal escape.
  const Case cases[] = {
      {"loopback, no token", "http", "127.0.0.1", "", std::nullopt, false, "", "", "", false},
      {"loopback, token file", "http", "127.0.0.1", tokenFile, std::nullopt, false, "", "file-token",
       "-auth-token-file", false},
      {"loopback, variable", "sse", "127.0.0.1", "", " env-token\n", false, "", "env-token", "HARBORVAULT_AUTH_TOKEN",
       false},
      {"wildcard, no token", "http", "0.0.0.0", "", std::nullopt, false, "listening on \"0.0.0.0\"" + needToken, "", "",
       false},
      {"wildcard SSE, no token", "sse", "::", "", std::nullopt, false, "listening on \"::\"" + needToken, "", "",
       false},
      {"host name, no token", "http", "example.invalid", "", std::nullopt, false,
       "listening on \"example.invalid\"" + needToken, "", "", false},
      {"wildcard, insecure", "http", "0.0.0.0", "", std::nullopt, true, "", "", "", true},
      {"wildcard, insecure with a token", "http", "0.0.0.0", tokenFile, std::nullopt, true, "", "file-token",
       "-auth-token-file", false},
      {"wildcard, token file", "sse", "0.0.0.0", tokenFile, std::nullopt, false, "", "file-token", "-auth-token-file",
       false},
      {"both sources", "http", "127.0.0.1", tokenFile, "env-token", false,
       "both -auth-token-file and HARBORVAULT_AUTH_TOKEN are set; give the token one way", "", "", false},
      {"empty variable", "http", "127.0.0.1", "", "", false, "HARBORVAULT_AUTH_TOKEN is set but holds no token", "", "",
       false},
      {"blank inside the token", "http", "127.0.0.1", "", "two words", false,
       "the auth token must be printable ASCII without blanks", "", "", false},
      {"control character in the token", "http", "127.0.0.1", "",
       "a\x01"
       "b",
       false, "the auth token must be printable ASCII without blanks", "", "", false},
      // The standard-input transport listens nowhere: the settings are not even read.
      {"stdio ignores it all", "stdio", "0.0.0.0", tokenFile, "env-token", false, "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = network(c.transport, c.host);
    o.authTokenFile = c.tokenFile;
    o.insecureNoAuth = c.insecure;
    Result<AuthSetup> got = ResolveAuth(o, c.env);
    // A non-empty error marks a case that must be refused, and its message must match in full.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->token, c.token);
    EXPECT_EQ(got->source, c.source);
    // The insecure field of the result is not a copy of the option: it is expected to be true only
    // when the server really runs without a token.
    EXPECT_EQ(got->insecure, c.warn);
  }
}

}  // namespace
}  // namespace harborvault::app
