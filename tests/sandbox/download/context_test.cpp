// download_file stops when its call is cancelled or the call's deadline passes, while it waits for
// the answer or while the body arrives, and leaves no file behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "sandbox/download/download.hpp"
#include "testutil/http_test_server.hpp"
#include "testutil/testutil.hpp"
#include "util/context.hpp"

namespace harborvault::sandbox::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::HttpTestServer;
using testutil::ReceivedRequest;
using testutil::Response;
using testutil::WaitFor;

class DownloadContextTest : public testutil::SandboxTest {
 protected:
  DownloadContextTest() {
    // Neither answers within the request's own 30 s: only the call's context can end them sooner.
    server.Handle("/no-answer", [](const ReceivedRequest&, Response& w) {
      while (w.Pause(50ms)) {
      }
    });
    server.Handle("/endless-body", [](const ReceivedRequest&, Response& w) {
      w.Start(200, {}, 1000000);
      while (w.Write("b") && w.Pause(50ms)) {
      }
    });
  }

  HttpTestServer server;
};

TEST_F(DownloadContextTest, TheCallsEndStopsTheTransferAndLeavesNoFile) {
  WriteFile("existing.bin", "replaced once the answer is accepted, then removed");
  struct Case {
    const char* what;
    const char* path;
    const char* target;
    std::chrono::milliseconds deadline;  // zero: none
    // When to cancel; nullptr: never (the call's deadline ends it).
    std::function<bool()> cancelOnceTrue;
    std::string err;
    const Error& cause;
  };
  Case cases[] = {
      {"cancel while waiting for the answer", "/no-answer", "head.bin", 0ms, [&] { return server.RequestCount() == 1; },
       "failed to download file: Get \"" + server.URL("/no-answer") + "\": context canceled", ErrCanceled()},
      {"cancel while the body arrives", "/endless-body", "existing.bin", 0ms,
       [&] { return ReadFile("existing.bin").starts_with("b"); }, "failed to save file: context canceled",
       ErrCanceled()},
      {"the call's deadline comes before the request's", "/no-answer", "late.bin", 300ms, nullptr,
       "failed to download file: Get \"" + server.URL("/no-answer") + "\": context deadline exceeded",
       ErrDeadlineExceeded()},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made here, not in the table: the deadline counts from this case's start.
    const CallContext ctx = c.deadline.count() > 0 ? CallContext::WithTimeout(c.deadline) : CallContext();
    const std::size_t requestsBefore = server.RequestCount();
    DownloadFileRequest req;
    req.URL = server.URL(c.path);
    req.Path = c.target;
    req.Timeout = 30;
    std::future<Result<DownloadFileResponse>> running =
        std::async(std::launch::async, [&] { return service->DownloadFile(req, ctx); });
    if (c.cancelOnceTrue) {
      ASSERT_TRUE(WaitFor([&] { return server.RequestCount() > requestsBefore && c.cancelOnceTrue(); }));
      ctx.Cancel();
    }
    // Far below the request's own 30 s.
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    Result<DownloadFileResponse> got = running.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.err);
    EXPECT_TRUE(got.error().Is(c.cause));
    EXPECT_FALSE(fs::exists(root / c.target));
  }
}

TEST_F(DownloadContextTest, ACallAlreadyOverSendsNothing) {
  CallContext cancelled;
  cancelled.Cancel();
  DownloadFileRequest req;
  req.URL = server.URL("/no-answer");
  req.Path = "sub/never.bin";
  for (const CallContext& ctx : {cancelled, CallContext::WithTimeout(-1ms)}) {
    Result<DownloadFileResponse> got = service->DownloadFile(req, ctx);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), ctx.Err().error().message());
  }
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_FALSE(fs::exists(root / "sub"));
}

}  // namespace
}  // namespace harborvault::sandbox::download
