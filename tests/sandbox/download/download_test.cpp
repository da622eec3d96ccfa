// download_file against a real HTTP(S) server on 127.0.0.1: what the server receives, what lands
// in the sandbox, and what is left behind when a download fails.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/download/download.hpp"
#include "testutil/http_test_server.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::sandbox::download {
namespace {

namespace fs = std::filesystem;
using testutil::HttpTestServer;
using testutil::ReceivedRequest;
using testutil::Response;

class DownloadTest : public testutil::SandboxTest {
 protected:
  DownloadFileRequest request(const std::string& url, const std::string& path) {
    DownloadFileRequest req;
    req.URL = url;
    req.Path = path;
    return req;
  }
  Result<DownloadFileResponse> download(const DownloadFileRequest& req) { return service->DownloadFile(req); }
  std::string failure(const DownloadFileRequest& req) {
    Result<DownloadFileResponse> got = download(req);
    return got.ok() ? "(succeeded)" : got.error().message();
  }

  HttpTestServer server;
};

TEST_F(DownloadTest, RequestChecksRunInOrder) {
  struct Case {
    std::string url;
    std::string path;
    std::string method;
    const char* err;  // nullptr: accepted
  };
  const char* badURL = "invalid URL format, must start with http:// or https://";
  const Case cases[] = {
      {"", "", "", "URL cannot be empty"},
      {"ftp://x", "", "get", "invalid path"},
      {"http://x", std::string(4097, 'a'), "", "path length exceeds maximum allowed length of 4096"},
      {"http://x", std::string(4096, 'a'), "", nullptr},
      {"http://", "f", "", badURL},
      {"https://", "f", "", badURL},
      {"http://x", "f", "", nullptr},
      {"https://x", "f", "", nullptr},
      {"HTTP://x", "f", "", badURL},
      {"Https://x", "f", "", badURL},
      {"http:/x", "f", "", badURL},
      {" http://x", "f", "", badURL},
      {"ftp://x", "f", "get", badURL},  // the URL is checked before the method
      {"http://x", "f", "post", "invalid HTTP method: post"},
      {"http://x", "f", "POST", nullptr},
      {"http://x", "f", "CONNECT", "invalid HTTP method: CONNECT"},
      {"http://x", "f", "TRACE", "invalid HTTP method: TRACE"},
      {"http://x", "f", "OPTIONS", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " | " + c.path.substr(0, 8) + " | " + c.method);
    DownloadFileRequest req = request(c.url, c.path);
    req.Method = c.method;
    Status st = service->validateDownloadFileRequest(req);
    if (c.err == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

TEST_F(DownloadTest, SendsTheMethodAndBodyAsGiven) {
  server.Handle("/echo", HttpTestServer::Reply(200, "stored", {{"Content-Type", "text/plain"}}));
  struct Case {
    const char* method;
    const char* body;
    const char* sent;
    std::int64_t size;
  };
  const Case cases[] = {
      {"", "", "GET", 6},
      {"POST", "a=1&b=2", "POST", 6},
      {"GET", "query", "GET", 6},
      {"PUT", "", "PUT", 6},
      {"DELETE", "", "DELETE", 6},
      {"PATCH", "{}", "PATCH", 6},
      {"OPTIONS", "", "OPTIONS", 6},
      {"HEAD", "", "HEAD", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    std::size_t seen = server.RequestCount();
    DownloadFileRequest req = request(server.URL("/echo"), "echo.txt");
    req.Method = c.method;
    req.Body = c.body;
    Result<DownloadFileResponse> got = download(req);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Size, c.size);
    EXPECT_EQ(got->ContentType, "text/plain");
    EXPECT_EQ(ReadFile("echo.txt"), std::string("stored").substr(0, static_cast<std::size_t>(c.size)));
    std::vector<ReceivedRequest> reqs = server.Requests();
    ASSERT_EQ(reqs.size(), seen + 1);
    EXPECT_EQ(reqs.back().method, c.sent);
    EXPECT_EQ(reqs.back().body, c.body);
    // No form-data label is invented for a body the client did not label.
    EXPECT_FALSE(reqs.back().HasHeader("Content-Type"));
    EXPECT_EQ(log.Events("downloading file").back().at("method").as_string(), c.sent);
  }
}

TEST_F(DownloadTest, TimeLimitIsClampedAndLogged) {
  server.Handle("/f", HttpTestServer::Reply(200, "x"));
  struct Case {
    std::int64_t timeout;
    std::int64_t logged;
  };
  for (const Case& c : {Case{0, 30}, Case{-5, 30}, Case{7, 7}, Case{300, 300}, Case{1000, 300}}) {
    log.Clear();
    DownloadFileRequest req = request(server.URL("/f"), "f.txt");
    req.Timeout = c.timeout;
    ASSERT_TRUE(download(req).ok());
    auto events = log.Events("downloading file");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("timeout").as_int64(), c.logged) << c.timeout;
    EXPECT_EQ(events[0].at("url").as_string(), server.URL("/f"));
    EXPECT_EQ(events[0].at("method").as_string(), "GET");
    EXPECT_EQ(events[0].at("path").as_string(), (root / "f.txt").string());
  }
}

TEST_F(DownloadTest, StoresUnderANewFolderAndReportsTheSandboxPath) {
  server.Handle("/report", HttpTestServer::Reply(200, "%PDF-1.7 body", {{"Content-Type", "application/pdf"}}));
  Result<DownloadFileResponse> got = download(request(server.URL("/report"), "downloads/report.pdf"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->Success);
  EXPECT_EQ(got->Message, "file downloaded successfully");
  EXPECT_EQ(got->SandboxPath, "downloads/report.pdf");
  EXPECT_EQ(got->AbsolutePath, (root / "downloads/report.pdf").string());
  EXPECT_EQ(got->Size, 13);
  EXPECT_EQ(got->ContentType, "application/pdf");
  EXPECT_EQ(ReadFile("downloads/report.pdf"), "%PDF-1.7 body");
  fs::perms folder = fs::status(root / "downloads").permissions();
  EXPECT_EQ(folder & fs::perms::owner_all, fs::perms::owner_all);
  EXPECT_EQ(folder & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
  auto done = log.Events("file downloaded successfully");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("url").as_string(), server.URL("/report"));
  EXPECT_EQ(done[0].at("path").as_string(), (root / "downloads/report.pdf").string());
  EXPECT_EQ(done[0].at("size").as_int64(), 13);

  // A second download replaces the file, shorter content included.
  server.Handle("/short", HttpTestServer::Reply(200, "v2"));
  ASSERT_TRUE(download(request(server.URL("/short"), "downloads/report.pdf")).ok());
  EXPECT_EQ(ReadFile("downloads/report.pdf"), "v2");
}

TEST_F(DownloadTest, RefusedStatusCreatesNoFile) {
  server.Handle("/missing", HttpTestServer::Reply(404, "not here"));
  server.Handle("/broken", HttpTestServer::Reply(503, "busy"));
  server.Handle("/nowhere", HttpTestServer::Reply(302, "no location"));  // a redirect without Location
  WriteFile("keep.txt", "old content");
  struct Case {
    const char* path;
    const char* target;
    const char* err;
  };
  const Case cases[] = {
      {"/missing", "sub/a.txt", "HTTP request failed with status code: 404"},
      {"/broken", "sub/b.txt", "HTTP request failed with status code: 503"},
      {"/nowhere", "sub/c.txt", "HTTP request failed with status code: 302"},
      {"/missing", "keep.txt", "HTTP request failed with status code: 404"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure(request(server.URL(c.path), c.target)), c.err);
    if (std::string(c.target) != "keep.txt") {
      EXPECT_FALSE(fs::exists(root / c.target)) << c.target;
    }
  }
  EXPECT_TRUE(fs::is_directory(root / "sub"));  // the parent folder stays
  EXPECT_EQ(ReadFile("keep.txt"), "old content");
  EXPECT_EQ(log.Count("file downloaded successfully"), 0u);
}

TEST_F(DownloadTest, FollowsNineRedirectsAndRefusesTheTenth) {
  for (int i = 1; i <= 9; ++i) {
    server.Handle("/ok/" + std::to_string(i),
                  HttpTestServer::RedirectTo(302, i < 9 ? "/ok/" + std::to_string(i + 1) : "/ok/final"));
  }
  server.Handle("/ok/final", HttpTestServer::Reply(200, "arrived"));
  Result<DownloadFileResponse> got = download(request(server.URL("/ok/1"), "nine.txt"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(ReadFile("nine.txt"), "arrived");
  EXPECT_EQ(server.RequestCount(), 10u);

  for (int i = 1; i <= 11; ++i) {
    server.Handle("/loop/" + std::to_string(i), HttpTestServer::RedirectTo(301, "/loop/" + std::to_string(i + 1)));
  }
  std::size_t before = server.RequestCount();
  EXPECT_EQ(failure(request(server.URL("/loop/1"), "ten.txt")),
            "failed to download file: Get \"/loop/11\": stopped after 10 redirects");
  EXPECT_EQ(server.RequestCount() - before, 10u);
  EXPECT_FALSE(fs::exists(root / "ten.txt"));
}

TEST_F(DownloadTest, RedirectStatusDecidesMethodAndBody) {
  server.Handle("/target", HttpTestServer::Reply(200, "done"));
  struct Case {
    int status;
    const char* method;
    const char* body;
  };
  const Case cases[] = {
      {301, "GET", ""}, {302, "GET", ""}, {303, "GET", ""}, {307, "POST", "payload"}, {308, "POST", "payload"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::string from = "/moved/" + std::to_string(c.status);
    server.Handle(from, HttpTestServer::RedirectTo(c.status, "/target"));
    DownloadFileRequest req = request(server.URL(from), "r.txt");
    req.Method = "POST";
    req.Body = "payload";
    ASSERT_TRUE(download(req).ok());
    std::vector<ReceivedRequest> reqs = server.Requests();
    ASSERT_GE(reqs.size(), 2u);
    const ReceivedRequest& second = reqs.back();
    EXPECT_EQ(second.path, "/target");
    EXPECT_EQ(second.method, c.method);
    EXPECT_EQ(second.body, c.body);
    EXPECT_EQ(second.Header("Referer"), server.URL(from));
  }
}

TEST_F(DownloadTest, RedirectOutsideHttpIsRefused) {
  server.Handle("/to-file", HttpTestServer::RedirectTo(302, "file:///etc/passwd"));
  server.Handle("/to-ftp", HttpTestServer::RedirectTo(301, "ftp://127.0.0.1/pub/x"));
  EXPECT_EQ(failure(request(server.URL("/to-file"), "passwd")),
            "failed to download file: Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");
  EXPECT_EQ(failure(request(server.URL("/to-ftp"), "x")),
            "failed to download file: Get \"ftp://127.0.0.1/pub/x\": unsupported protocol scheme \"ftp\"");
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(DownloadTest, CredentialsStayWithTheSiteTheyWereGivenFor) {
  server.Handle("/secret", HttpTestServer::Reply(200, "ok"));
  server.Handle("/same", HttpTestServer::RedirectTo(302, "/secret"));
  // localhost is the same server, but not the host the credentials were given for.
  server.Handle("/other",
                HttpTestServer::RedirectTo(302, "http://localhost:" + std::to_string(server.Port()) + "/secret"));
  for (const char* from : {"/same", "/other"}) {
    const bool same = std::string(from) == "/same";
    DownloadFileRequest req = request(server.URL(std::string(from) + "?token=t0k&sig=s1g"), "s.txt");
    req.Headers = std::map<std::string, std::string>{{"authorization", "Bearer t0ken"}, {"x-trace", "7"}};
    ASSERT_TRUE(download(req).ok()) << from;
    const ReceivedRequest last = server.Requests().back();
    EXPECT_EQ(last.Header("Authorization"), same ? "Bearer t0ken" : "") << from;
    EXPECT_EQ(last.Header("X-Trace"), "7") << from;
    // The page that pointed here: whole to its own site, only its origin to another one, so that
    // a query's keys do not travel.
    EXPECT_EQ(last.Header("Referer"), same ? server.URL(std::string(from) + "?token=t0k&sig=s1g") : server.URL("/"))
        << from;
  }
}

TEST_F(DownloadTest, DeclaredLengthOverTheCapIsRefusedBeforeTheFileExists) {
  server.Handle("/huge", [](const ReceivedRequest&, Response& w) {
    w.Start(200, {}, 2147483648ULL);
    w.Write("only a little");
    w.Close();
  });
  WriteFile("huge.bin", "previous");
  EXPECT_EQ(failure(request(server.URL("/huge"), "huge.bin")),
            "file size (2147483648 bytes) exceeds maximum allowed size (1073741824 bytes)");
  EXPECT_EQ(ReadFile("huge.bin"), "previous");  // refused before the target was opened
  EXPECT_EQ(failure(request(server.URL("/huge"), "new.bin")),
            "file size (2147483648 bytes) exceeds maximum allowed size (1073741824 bytes)");
  EXPECT_FALSE(fs::exists(root / "new.bin"));
}

TEST_F(DownloadTest, SizeCapCountsWhatArrives) {
  constexpr std::int64_t kCap = 1000;
  auto chunked = [](std::size_t n) {
    return [n](const ReceivedRequest&, Response& w) {
      w.Start(200);
      for (std::size_t sent = 0; sent < n; sent += 100) w.Write(std::string(std::min<std::size_t>(100, n - sent), 'z'));
      w.End();
    };
  };
  server.Handle("/chunked-over", chunked(5000));
  server.Handle("/chunked-at", chunked(1000));
  server.Handle("/declared-over", HttpTestServer::Reply(200, std::string(1001, 'z')));
  server.Handle("/declared-at", HttpTestServer::Reply(200, std::string(1000, 'z')));
  struct Case {
    const char* path;
    const char* err;
  };
  const Case cases[] = {
      {"/chunked-over", "file size (1001 bytes) exceeds maximum allowed size (1000 bytes)"},
      {"/chunked-at", nullptr},
      {"/declared-over", "file size (1001 bytes) exceeds maximum allowed size (1000 bytes)"},
      {"/declared-at", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<DownloadFileResponse> got = downloadWithSizeCap(*service, request(server.URL(c.path), "capped.bin"), kCap);
    if (c.err != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.err);
      EXPECT_FALSE(fs::exists(root / "capped.bin"));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->Size, kCap);
      EXPECT_EQ(fs::file_size(root / "capped.bin"), static_cast<std::uintmax_t>(kCap));
      fs::remove(root / "capped.bin");
    }
  }
}

TEST_F(DownloadTest, ChunkedBodyWithoutLengthIsStoredWhole) {
  std::string expected;
  for (int i = 0; i < 64; ++i)
    expected += std::string(static_cast<std::size_t>(1 + i * 97), static_cast<char>('a' + i % 26));
  server.Handle("/stream", [expected](const ReceivedRequest&, Response& w) {
    w.Start(200, {{"Content-Type", "application/octet-stream"}});
    std::size_t at = 0;
    for (int i = 0; i < 64; ++i) {
      std::size_t n = static_cast<std::size_t>(1 + i * 97);
      w.Write(std::string_view(expected).substr(at, n));
      at += n;
    }
    w.End();
  });
  Result<DownloadFileResponse> got = download(request(server.URL("/stream"), "stream.bin"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Size, static_cast<std::int64_t>(expected.size()));
  EXPECT_EQ(ReadFile("stream.bin"), expected);
}

TEST_F(DownloadTest, HeadersAreCanonicalAndUserAgentDefaults) {
  server.Handle("/h", HttpTestServer::Reply(200, "h"));
  struct Case {
    std::map<std::string, std::string> headers;
    const char* userAgent;
  };
  const Case cases[] = {
      {{}, "harborvault/1.0.1"},
      {{{"user-agent", "probe/2"}, {"x-custom-header", "v1"}, {"content-TYPE", "text/csv"}}, "probe/2"},
      {{{"USER-AGENT", ""}}, "harborvault/1.0.1"},  // an empty value counts as none
  };
  for (const Case& c : cases) {
    DownloadFileRequest req = request(server.URL("/h"), "h.txt");
    req.Headers = c.headers;
    ASSERT_TRUE(download(req).ok());
    const ReceivedRequest got = server.Requests().back();
    EXPECT_EQ(got.Header("User-Agent"), c.userAgent);
    for (const auto& [k, v] : got.headers) {
      if (k == "User-Agent") {
        EXPECT_EQ(v, c.userAgent);
      }
    }
    if (c.headers.contains("x-custom-header")) {
      // Names arrive in their canonical spelling, letter for letter.
      std::map<std::string, std::string> sent(got.headers.begin(), got.headers.end());
      EXPECT_EQ(sent["X-Custom-Header"], "v1");
      EXPECT_EQ(sent["Content-Type"], "text/csv");
    }
  }
  EXPECT_EQ(CanonicalHeaderKey("x-CUSTOM-header"), "X-Custom-Header");
  EXPECT_EQ(CanonicalHeaderKey("www-authenticate"), "Www-Authenticate");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");  // not a header name: left alone
}

TEST_F(DownloadTest, HeaderValuesCannotCarryLineBreaks) {
  server.Handle("/h", HttpTestServer::Reply(200, "h"));
  DownloadFileRequest req = request(server.URL("/h"), "h.txt");
  req.Headers = std::map<std::string, std::string>{{"x-test", "a\r\nX-Injected: 1"}};
  EXPECT_EQ(failure(req),
            "failed to download file: Get \"" + server.URL("/h") + "\": invalid header field value for \"X-Test\"");
  req.Headers = std::map<std::string, std::string>{{"bad name", "v"}};
  EXPECT_EQ(failure(req),
            "failed to download file: Get \"" + server.URL("/h") + "\": invalid header field name \"bad name\"");
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(DownloadTest, PathOutsideTheSandboxIsRefusedBeforeAnyTraffic) {
  server.Handle("/x", HttpTestServer::Reply(200, "x"));
  EXPECT_EQ(failure(request(server.URL("/x"), "../x")), "path is outside sandbox directory");
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_EQ(log.Count("downloading file"), 0u);
  EXPECT_FALSE(fs::exists(tmp.path() / "x"));
}

// The file is opened when the answer comes, beneath the root at that moment: a directory that
// became a link to the outside while the server was slow sends the body nowhere.
TEST_F(DownloadTest, ADirectorySwappedForALinkDuringASlowAnswerKeepsTheBodyInside) {
  std::atomic<bool> answer{false};
  server.Handle("/slow", [&](const ReceivedRequest&, Response& w) {
    while (!answer.load() && w.Pause(std::chrono::milliseconds(5))) {
    }
    w.Send(200, "must stay inside");
  });
  fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(root / "dl");
  Result<DownloadFileResponse> got = Error("not run");
  std::thread call([&] { got = download(request(server.URL("/slow"), "dl/body.bin")); });
  // Checked and its parent made before the request; swapped while the answer is awaited.
  ASSERT_TRUE(testutil::WaitFor([&] { return server.RequestCount() == 1; }));
  fs::rename(root / "dl", root / "dl.real");
  fs::create_directory_symlink(outside, root / "dl");
  answer = true;
  call.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "failed to create file: path is outside sandbox directory");
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::is_empty(root / "dl.real"));

  // Without the swap the same slow answer lands where it was asked to.
  fs::remove(root / "dl");
  fs::rename(root / "dl.real", root / "dl");
  ASSERT_TRUE(download(request(server.URL("/slow"), "dl/body.bin")).ok());
  EXPECT_EQ(ReadFile("dl/body.bin"), "must stay inside");
}

TEST_F(DownloadTest, LocalAndAddressFailures) {
  server.Handle("/x", HttpTestServer::Reply(200, "x"));
  WriteFile("blocker", "a file where a folder is wanted");
  fs::create_directories(root / "adir");
  struct Case {
    std::string url;
    const char* path;
    std::string err;
    std::size_t requests;  // what the server saw
  };
  const Case cases[] = {
      {server.URL("/x"), "blocker/x.txt",
       "failed to create parent directory: mkdir " + (root / "blocker").string() + ": not a directory", 0},
      {"http://a b/x", "y.txt", "failed to create HTTP request: parse \"http://a b/x\": bad hostname", 0},
      {"http://[::1/x", "y.txt", "failed to create HTTP request: parse \"http://[::1/x\": bad IPv6 address", 0},
      {"http:///x", "y.txt", "failed to download file: Get \"http:///x\": http: no Host in request URL", 0},
      // The target is only opened once the answer is known to be good.
      {server.URL("/x"), "adir", "failed to create file: open " + (root / "adir").string() + ": is a directory", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " -> " + c.path);
    std::size_t before = server.RequestCount();
    EXPECT_EQ(failure(request(c.url, c.path)), c.err);
    EXPECT_EQ(server.RequestCount() - before, c.requests);
  }
  EXPECT_FALSE(fs::exists(root / "y.txt"));
  EXPECT_TRUE(fs::is_directory(root / "adir"));
}

TEST_F(DownloadTest, PasswordsStayOutOfLogsAndErrors) {
  server.Handle("/private", HttpTestServer::Reply(200, "p"));
  std::string url = "http://alice:s3cret@127.0.0.1:" + std::to_string(server.Port()) + "/private";
  ASSERT_TRUE(download(request(url, "p.txt")).ok());
  EXPECT_EQ(server.Requests().back().Header("Authorization"), "Basic YWxpY2U6czNjcmV0");
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("alice"), std::string::npos) << line;  // the user name too
  }
  EXPECT_EQ(log.Events("downloading file").at(0).at("url").as_string(),
            "http://[REDACTED]@127.0.0.1:" + std::to_string(server.Port()) + "/private");

  std::string bad = "http://alice:s3cret@127.0.0.1:1/nothing-listens";
  std::string err = failure(request(bad, "q.txt"));
  EXPECT_TRUE(err.starts_with("failed to download file: Get \"http://alice:***@127.0.0.1:1/nothing-listens\": "))
      << err;
}

class DownloadTLS : public testutil::SandboxTest {
 protected:
  HttpTestServer server{HttpTestServer::Scheme::HTTPS};
};

TEST_F(DownloadTLS, SelfSignedCertificateIsRefusedUnlessVerificationIsSkipped) {
  server.Handle("/secure", HttpTestServer::Reply(200, "over tls"));
  DownloadFileRequest req;
  req.URL = server.URL("/secure");
  req.Path = "tls.txt";
  Result<DownloadFileResponse> refused = service->DownloadFile(req);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with("failed to download file: Get \"" + server.URL("/secure") + "\": "))
      << refused.error().message();
  EXPECT_FALSE(fs::exists(root / "tls.txt"));
  EXPECT_EQ(
      log.Count("skipping TLS certificate verification - this is insecure and should only be used in development"), 0u);

  req.SkipTLSVerify = true;
  Result<DownloadFileResponse> accepted = service->DownloadFile(req);
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  EXPECT_EQ(ReadFile("tls.txt"), "over tls");
  auto warns =
      log.Events("skipping TLS certificate verification - this is insecure and should only be used in development");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].at("level").as_string(), "WARN");
  EXPECT_EQ(warns[0].at("url").as_string(), server.URL("/secure"));
}

TEST_F(DownloadTest, BodyFailuresLeaveNoFile) {
  server.Handle("/short", [](const ReceivedRequest&, Response& w) {
    w.Start(200, {}, 1000);
    w.Write("only ten b");
    w.Close();
  });
  server.Handle("/slow-body", [](const ReceivedRequest&, Response& w) {
    w.Start(200, {}, 1000000);
    while (w.Write("b") && w.Pause(std::chrono::milliseconds(50))) {
    }
  });
  server.Handle("/slow-head", [](const ReceivedRequest&, Response& w) {
    if (w.Pause(std::chrono::seconds(30))) w.Send(200, "late");
  });
  WriteFile("existing.bin", "will be truncated, then removed");
  struct Case {
    const char* path;
    const char* target;
    std::string err;  // a prefix when it ends in ": "
  };
  const Case cases[] = {
      {"/short", "short.bin", "failed to save file: "},
      {"/slow-body", "existing.bin",
       "failed to save file: context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
      {"/slow-head", "head.bin",
       "failed to download file: Get \"" + server.URL("/slow-head") +
           "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    DownloadFileRequest req = request(server.URL(c.path), c.target);
    req.Timeout = 1;
    std::string err = failure(req);
    if (c.err.ends_with(": ")) {
      EXPECT_TRUE(err.starts_with(c.err) && err.size() > c.err.size()) << err;
    } else {
      EXPECT_EQ(err, c.err);
    }
    EXPECT_FALSE(fs::exists(root / c.target));
  }
}

TEST_F(DownloadTest, ConcurrentDownloadsShareNothing) {
  for (int i = 0; i < 4; ++i) {
    server.Handle("/c" + std::to_string(i), HttpTestServer::Reply(200, std::string(50000, static_cast<char>('0' + i))));
  }
  std::vector<std::thread> threads;
  std::vector<std::string> errors(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      Result<DownloadFileResponse> got =
          download(request(server.URL("/c" + std::to_string(i)), "c/" + std::to_string(i) + ".bin"));
      if (!got.ok()) errors[static_cast<std::size_t>(i)] = got.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(errors[static_cast<std::size_t>(i)], "");
    EXPECT_EQ(ReadFile("c/" + std::to_string(i) + ".bin"), std::string(50000, static_cast<char>('0' + i)));
  }
}

}  // namespace
}  // namespace harborvault::sandbox::download
