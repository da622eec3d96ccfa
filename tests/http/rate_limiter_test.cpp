/*
 * Checks a sliding-window request limiter and the two functions that name the client a request is
 * counted for. Each limiter test builds its own limiter with NewRateLimiter from a maximum, a
 * window, a captured logger and a manual clock, so the entries age only when the test moves the
 * clock. Allow records and judges requests, cleanup and the two resets forget clients, and
 * clientCount shows how many are still held. One test also waits in real time, because it watches
 * the limiter clean up without being asked. The ClientID tests need neither clock nor limiter.
 */
#include "http/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "manual_clock.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::http {
namespace {

using namespace std::chrono_literals;
using testutil::CapturedLog;
using testutil::ManualClock;

// Each row is one client's requests at given offsets (milliseconds from the start) with the
// expected admission of each.
TEST(RateLimiter, SlidingWindowAdmitsByTheRequestsStrictlyInsideIt) {
  struct Step {
    std::chrono::milliseconds at;
    bool admitted;
  };
  struct Case {
    const char* name;
    std::int64_t maxRequests;
    std::vector<Step> steps;
  };
  // In the last row the entries at 0 and 1000 ms fill the limit of 2, so 3000 and 59999 are
  // refused. At 60000 the entry at 0 has reached the cut-off and one place is free. Had the
  // refusal at 3000 been recorded, 1000 and 3000 would still fill the window and 60000 would be
  // refused too.
  const std::vector<Case> cases = {
      {"fourth inside the window refused, admitted once the first has left",
       3,
       {{0ms, true}, {1000ms, true}, {2000ms, true}, {3000ms, false}, {60500ms, true}}},
      {"an entry exactly at the cut-off no longer counts", 1, {{0ms, true}, {60000ms, true}}},
      {"a refusal does not extend the block",
       2,
       {{0ms, true}, {1000ms, true}, {3000ms, false}, {59999ms, false}, {60000ms, true}, {61000ms, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    // A fresh clock and limiter for each row: all rows use the same client name, so shared entries
    // would leak from one row into the next.
    ManualClock clock;
    auto rl = NewRateLimiter(c.maxRequests, 60s, log.logger, clock.Fn());
    for (const Step& s : c.steps) {
      clock.At(s.at);
      EXPECT_EQ(rl->Allow("client"), s.admitted) << "at " << s.at.count() << " ms";
    }
  }
}

TEST(RateLimiter, RefusalIsLoggedWithTheKeptCount) {
  CapturedLog log;
  ManualClock clock;
  auto rl = NewRateLimiter(2, 60s, log.logger, clock.Fn());
  ASSERT_TRUE(rl->Allow("a"));
  ASSERT_TRUE(rl->Allow("a"));
  EXPECT_TRUE(rl->Allow("b"));  // clients are counted apart
  ASSERT_FALSE(rl->Allow("a"));
  auto events = log.Events("rate limit exceeded");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("level"), "WARN");
  EXPECT_EQ(events[0].at("client_id"), "a");
  // The refused request is not part of the count: two were admitted and kept, so the line says 2
  // and not 3.
  EXPECT_EQ(events[0].at("requests"), 2);
  EXPECT_EQ(events[0].at("max_requests"), 2);
  EXPECT_EQ(events[0].at("window").to_number<double>(), 60.0);  // a duration, written in seconds
}

TEST(RateLimiter, CleanupKeepsClientsWithARecentEntryHoweverOldTheOthers) {
  CapturedLog log;
  ManualClock clock;
  auto rl = NewRateLimiter(5, 10s, log.logger, clock.Fn());
  // The period is twice the window, 2 x 10 s, the same span that cleanup looks back.
  EXPECT_EQ(rl->cleanupPeriod(), 20s);
  clock.At(0s);
  ASSERT_TRUE(rl->Allow("old-and-new"));
  ASSERT_TRUE(rl->Allow("old"));
  clock.At(1s);
  ASSERT_TRUE(rl->Allow("at-cutoff"));
  // This client now has entries at 0 s and 15 s. Judging it by its oldest entry would remove it at
  // 21 s, although it was active 6 s before.
  clock.At(15s);
  ASSERT_TRUE(rl->Allow("old-and-new"));
  clock.At(21s);  // cut-off 21 - 2 x 10 = 1 s
  rl->cleanup();
  EXPECT_EQ(rl->clientCount(), 2u);  // "old" went; the newest entry exactly at the cut-off stays
  // The cut-off moves to 2 s, so the entry at 1 s is now too old and only the client seen at 15 s
  // is left.
  clock.At(22s);
  rl->cleanup();
  EXPECT_EQ(rl->clientCount(), 1u);
  // A removed client starts afresh.
  EXPECT_TRUE(rl->Allow("old"));
}

// Nothing here calls cleanup, so only the limiter's own task can bring the count to zero. The
// short window makes that task come round soon.
TEST(RateLimiter, CleanupTaskRunsByItself) {
  CapturedLog log;
  ManualClock clock;
  auto rl = NewRateLimiter(1, 5ms, log.logger, clock.Fn());
  ASSERT_TRUE(rl->Allow("x"));
  // The entry must exist before the jump; one hour then puts it far behind any cut-off of a 5 ms
  // window.
  clock.Advance(1h);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (rl->clientCount() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rl->clientCount(), 0u);
}

// The clock stands still throughout, so a client admitted again can only owe it to a reset and not
// to an entry that ran out. The refusal of "b" after the first reset shows that Reset touches the
// named client alone.
TEST(RateLimiter, ResetForgetsClients) {
  CapturedLog log;
  ManualClock clock;
  auto rl = NewRateLimiter(1, 60s, log.logger, clock.Fn());
  ASSERT_TRUE(rl->Allow("a"));
  ASSERT_TRUE(rl->Allow("b"));
  ASSERT_FALSE(rl->Allow("a"));
  rl->Reset("a");
  EXPECT_TRUE(rl->Allow("a"));
  EXPECT_FALSE(rl->Allow("b"));
  rl->ResetAll();
  EXPECT_TRUE(rl->Allow("b"));
}

TEST(ClientID, ProxyHeadersCountOnlyWhenTrusted) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    const char* trusted;    // the client id with the proxy headers trusted
    const char* untrusted;  // and without
  };
  // X-Forwarded-For wins over X-Real-IP whatever order they arrive in, but an empty value is
  // passed over. Header names match without regard to case, which is why the lower-case "a" counts
  // as the first occurrence in the last row.
  const Case cases[] = {
      {{}, "127.0.0.1", "127.0.0.1"},  // the peer's address, its port left out
      {{{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}, "10.0.0.1, 10.0.0.2", "127.0.0.1"},  // the whole list
      {{{"X-Forwarded-For", ""}, {"X-Real-IP", "10.0.0.9"}}, "10.0.0.9", "127.0.0.1"},
      {{{"X-Real-IP", "10.0.0.9"}, {"X-Forwarded-For", "10.0.0.1"}}, "10.0.0.1", "127.0.0.1"},
      {{{"x-forwarded-for", "a"}, {"X-Forwarded-For", "b"}}, "a", "127.0.0.1"},  // the first occurrence counts
  };
  for (const Case& c : cases) {
    HttpRequest r;
    r.remoteAddr = "127.0.0.1:5000";
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    EXPECT_EQ(getClientID(r, true), c.trusted);
    EXPECT_EQ(getClientID(r, false), c.untrusted);
  }
}

TEST(ClientID, PeerAddressWithoutThePort) {
  // An IPv6 peer loses its brackets along with the port but keeps its zone, and an empty address
  // stays empty.
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:5000", "127.0.0.1"}, {"[::1]:5000", "::1"}, {"[fe80::1%eth0]:80", "fe80::1%eth0"}, {"", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(peerAddress(in), want) << in;
}

}  // namespace
}  // namespace harborvault::http
