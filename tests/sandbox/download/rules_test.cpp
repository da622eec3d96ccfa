// What download_file sends where: which headers survive a redirect to another origin (real HTTP
// servers on 127.0.0.1, a second port being a second origin), and what its log lines show of a
// URL's credentials.
#include "sandbox/download/rules.hpp"

#include <gtest/gtest.h>

#include "sandbox/download/download.hpp"
#include "testutil/http_test_server.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::sandbox::download {
namespace {

using testutil::HttpTestServer;

TEST(DownloadRules, SensitiveHeaderNames) {
  struct Case {
    const char* name;
    bool sensitive;
  };
  const Case cases[] = {
      {"Authorization", true}, {"authorization", true},   {"Proxy-Authorization", true},
      {"Cookie", true},        {"Cookie2", true},         {"Www-Authenticate", true},
      {"X-Api-Key", true},     {"Apikey", true},          {"X-Auth-Token", true},
      {"Private-Token", true}, {"X-Client-Secret", true}, {"X-AMZ-SECURITY-TOKEN", true},
      {"Accept", false},       {"User-Agent", false},     {"X-Trace", false},
      {"Content-Type", false}, {"Referer", false},        {"Set-Cookie-Policy", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isSensitiveHeader(c.name), c.sensitive) << c.name;
}

TEST(DownloadRules, SameOriginIsSchemeHostAndPort) {
  ASSERT_EQ(curl::Load(), CURLE_OK);
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b?x=1", true},
      {"http://example.com/a", "http://example.com:80/b", true},  // the default port named or not
      {"https://example.com/a", "https://EXAMPLE.com:443/", true},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8081/", false},
      {"http://example.com/", "https://example.com/", false},
      {"http://example.com/", "http://api.example.com/", false},  // a subdomain is another origin
      {"http://127.0.0.1/", "http://localhost/", false},
  };
  for (const Case& c : cases) {
    Result<ParsedURL> a = parseURL(nullptr, c.a);
    Result<ParsedURL> b = parseURL(nullptr, c.b);
    ASSERT_TRUE(a.ok() && b.ok()) << c.a << " " << c.b;
    EXPECT_EQ(sameOrigin(a.value(), b.value()), c.same) << c.a << " " << c.b;
  }
}

class DownloadRedirect : public testutil::SandboxTest {
 protected:
  HttpTestServer origin;  // where the request starts
  HttpTestServer other;   // another port on the same address: another origin
};

TEST_F(DownloadRedirect, CredentialsAreDroppedOnTheWayToAnotherOrigin) {
  origin.Handle("/land", HttpTestServer::Reply(200, "here"));
  other.Handle("/land", HttpTestServer::Reply(200, "there"));
  origin.Handle("/stay", HttpTestServer::RedirectTo(302, "/land"));
  origin.Handle("/leave", HttpTestServer::RedirectTo(307, other.URL("/land")));
  origin.Handle("/leave-by-name",
                HttpTestServer::RedirectTo(302, "http://localhost:" + std::to_string(origin.Port()) + "/land"));

  const std::map<std::string, std::string> sent = {
      {"Authorization", "Bearer a1"},
      {"proxy-authorization", "Basic a2"},
      {"Cookie", "c=a3"},
      {"X-Api-Key", "a4"},
      {"x-auth-token", "a5"},
      {"Private-Token", "a6"},
      {"X-Client-Secret", "a7"},
      {"X-Trace", "t1"},
      {"Accept", "text/plain"},
  };
  const std::vector<std::string> sensitive = {"Authorization", "Proxy-Authorization", "Cookie",         "X-Api-Key",
                                              "X-Auth-Token",  "Private-Token",       "X-Client-Secret"};
  struct Case {
    const char* from;
    HttpTestServer* lands;
    bool keeps;
  };
  const Case cases[] = {
      {"/stay", &origin, true},
      {"/leave", &other, false},
      {"/leave-by-name", &origin, false},  // the same server under another name is another origin
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    DownloadFileRequest req;
    req.URL = origin.URL(c.from);
    req.Path = "r.txt";
    req.Headers = sent;
    const std::size_t before = origin.RequestCount();
    Result<DownloadFileResponse> got = service->DownloadFile(req);
    ASSERT_TRUE(got.ok()) << got.error().message();
    const testutil::ReceivedRequest first = origin.Requests().at(before);
    EXPECT_EQ(first.path, c.from);
    EXPECT_EQ(first.Header("X-Api-Key"), "a4");  // the first request has them all
    const testutil::ReceivedRequest last = c.lands->Requests().back();
    EXPECT_EQ(last.path, "/land");
    for (const std::string& name : sensitive) {
      EXPECT_EQ(last.HasHeader(name), c.keeps) << name;
    }
    EXPECT_EQ(last.Header("X-Trace"), "t1");
    EXPECT_EQ(last.Header("Accept"), "text/plain");
  }
}

TEST_F(DownloadRedirect, LogLinesHideTheURLsCredentials) {
  origin.Handle("/f", HttpTestServer::Reply(200, "x"));
  origin.Handle("/go", HttpTestServer::RedirectTo(302, "/f?sig=s1gnature&n=2"));
  DownloadFileRequest req;
  req.URL = "http://alice:pw9@127.0.0.1:" + std::to_string(origin.Port()) + "/go?token=t0k&access_token=t1k&x=1";
  req.Path = "f.txt";
  ASSERT_TRUE(service->DownloadFile(req).ok());
  EXPECT_EQ(origin.Requests().back().target, "/f?sig=s1gnature&n=2");  // the request itself is unchanged
  ASSERT_FALSE(log.Lines().empty());
  for (const std::string& line : log.Lines()) {
    for (const char* secret : {"alice", "pw9", "t0k", "t1k", "s1gnature"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
    }
  }
  EXPECT_EQ(log.Events("downloading file").at(0).at("url").as_string(),
            "http://[REDACTED]@127.0.0.1:" + std::to_string(origin.Port()) +
                "/go?token=[REDACTED]&access_token=[REDACTED]&x=1");
}

}  // namespace
}  // namespace harborvault::sandbox::download
