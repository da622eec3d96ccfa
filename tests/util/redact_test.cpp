// Credentials in log texts: the rewriting table, and the logger applying it to every kind of field
// it writes.
#include "util/redact.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "util/logger.hpp"

namespace harborvault::util {
namespace {

TEST(RedactSecrets, Table) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: unchanged, and no copy made
  };
  const Case cases[] = {
      {"", nullptr},
      {"no address here", nullptr},
      {"https://example.com/file?x=1", nullptr},
      {"https://example.com/a@b", nullptr},  // '@' in the path is no user
      // User information, with or without a password.
      {"https://user:s3cret@example.com/f", "https://[REDACTED]@example.com/f"},
      {"https://alice@example.com", "https://[REDACTED]@example.com"},
      {"http://a:b@[::1]:8080/", "http://[REDACTED]@[::1]:8080/"},
      {"http://alice:[REDACTED]@host/p", "http://[REDACTED]@host/p"},  // a password hidden earlier
      {"http://@host/", nullptr},
      // Query parameters by name, in any letter case; the others stay.
      {"https://h/p?token=abc&x=1", "https://h/p?token=[REDACTED]&x=1"},
      {"https://h/p?x=1&access_token=abc", "https://h/p?x=1&access_token=[REDACTED]"},
      {"https://h/?API_KEY=1&Key=2&secret=3&password=4&sig=5&Signature=6",
       "https://h/?API_KEY=[REDACTED]&Key=[REDACTED]&secret=[REDACTED]&password=[REDACTED]&sig=[REDACTED]&"
       "Signature=[REDACTED]"},
      {"https://h/?mon=1&tokenize&x=3", nullptr},  // a name alone, or an ordinary one, is no secret
      {"https://h/?token=&token", nullptr},        // nothing to hide
      {"https://h/?a=1;token=abc#frag", "https://h/?a=1;token=[REDACTED]"},  // '#' may be part of a secret
      {"https://h/path/token=abc", "https://h/path/token=[REDACTED]"},       // an assignment wherever it is
      // Both at once.
      {"https://u:p@h/?sig=zz", "https://[REDACTED]@h/?sig=[REDACTED]"},
      // URLs inside other text end at blanks and quotes.
      {R"(Get "http://bob:pw@10.0.0.1/x?token=t1": connection refused)",
       R"(Get "http://[REDACTED]@10.0.0.1/x?token=[REDACTED]": connection refused)"},
      {"curl -s https://h/a?key=k1 'ftp://u:p@h2/' <wss://x:y@z>",
       "curl -s https://h/a?key=[REDACTED] 'ftp://[REDACTED]@h2/' <wss://[REDACTED]@z>"},
      {"two: http://a@b http://c@d", "two: http://[REDACTED]@b http://[REDACTED]@d"},
      {"://user@host ://x", nullptr},           // no scheme
      {"9http://u@h", "9http://[REDACTED]@h"},  // the scheme starts at its first letter
      {"git+ssh://git@github.com/o/r", "git+ssh://[REDACTED]@github.com/o/r"},
      // NAME=value where the name contains TOKEN, SECRET, PASSWORD, PASSWD or KEY, in any case.
      {"GITHUB_TOKEN=ghp_1 make", "GITHUB_TOKEN=[REDACTED] make"},
      {"env db_password=p1 PASSWD=p2 aws_secret_access_key=s3 API_KEY=k4 ok=1",
       "env db_password=[REDACTED] PASSWD=[REDACTED] aws_secret_access_key=[REDACTED] API_KEY=[REDACTED] ok=1"},
      {"--api-key=k1,k2 --token='q'", "--api-key=[REDACTED] --token='q'"},  // a quoted value ends the word
      {"https://h/?monkey=1&tokens=2&x-token=3", "https://h/?monkey=[REDACTED]&tokens=[REDACTED]&x-token=[REDACTED]"},
      {"SECRET= x", nullptr},  // nothing to hide
      {"a==b key", nullptr},
      // Header credentials written as text, and the word after Bearer.
      {"Authorization: Bearer abc.def", "Authorization: [REDACTED]"},
      {"authorization:Basic dXNlcjpwdw== -o out", "authorization:[REDACTED] -o out"},
      {"Proxy-Authorization: tok1", "Proxy-Authorization: [REDACTED]"},
      {"curl -H Authorization: Bearer t1 https://h/", "curl -H Authorization: [REDACTED] https://h/"},
      {"-H 'Authorization: Bearer t2' -H 'Accept: */*'", "-H 'Authorization: [REDACTED]' -H 'Accept: */*'"},
      {"Cookie: a=1; b=2\nX: y", "Cookie: [REDACTED]\nX: y"},
      {"X-Api-Key: k5", "X-Api-Key: [REDACTED]"},
      {"Bearer   t3 rest", "Bearer   [REDACTED] rest"},
      {"requires a bearer token: give -auth-token-file", nullptr},  // words, not a credential
      {"Bearer", nullptr},
      {"unbearer t4 and Accept: x", nullptr},  // a word must start where Bearer does
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::optional<std::string> got = RedactSecrets(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(RedactedSecrets(c.in), c.in);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.out);
      EXPECT_FALSE(RedactSecrets(*got).has_value()) << "a second pass changed " << *got;
    }
  }
}

TEST(RedactSecrets, EveryLoggedFieldKind) {
  std::vector<std::string> lines;
  LoggerOptions opts;
  opts.sink = [&](std::string_view line) { lines.emplace_back(line); };
  Logger logger = NewLogger(opts);
  const std::vector<std::string> args = {"-H", "x", "https://alice:pw1@h/?token=tk2"};
  const Error err("Get \"https://h/?access_token=tk3\": timeout");
  const boost::json::value any = boost::json::parse(
      R"({"url":"https://bob:pw4@h/","list":["plain","https://h/?sig=tk5"],"n":1,"keep":"https://h/?x=1"})");
  logger.Warn("fetching https://carol@h/?secret=tk6",
              {{"text", "https://dave:pw7@h/?key=tk8"}, {"args", args}, {"error", err}, {"arguments", any}});
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  for (const char* secret : {"alice", "pw1", "tk2", "tk3", "bob", "pw4", "tk5", "carol", "tk6", "dave", "pw7", "tk8"}) {
    EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
  }
  boost::json::object ev = boost::json::parse(line).as_object();
  EXPECT_EQ(ev.at("msg"), "fetching https://[REDACTED]@h/?secret=[REDACTED]");
  EXPECT_EQ(ev.at("text"), "https://[REDACTED]@h/?key=[REDACTED]");
  EXPECT_EQ(ev.at("args"), boost::json::parse(R"(["-H","x","https://[REDACTED]@h/?token=[REDACTED]"])"));
  EXPECT_EQ(ev.at("error"), "Get \"https://h/?access_token=[REDACTED]\": timeout");
  EXPECT_EQ(ev.at("arguments"),
            boost::json::parse(R"({"url":"https://[REDACTED]@h/","list":["plain","https://h/?sig=[REDACTED]"],"n":1,)"
                               R"("keep":"https://h/?x=1"})"));
  // The caller's value is left as it was.
  EXPECT_EQ(any.at("url"), "https://bob:pw4@h/");
}

}  // namespace
}  // namespace harborvault::util
