/*
 * Checks the store that issues session ids, finds sessions by id and drops those left idle too
 * long. Sessions are created by the store, and a successful lookup counts as use and restarts the
 * idle time, so the order of lookups and cleanups matters in these tests. Time comes from a manual
 * clock where expiry is tested, and cleanup is called directly. The captured log shows which
 * sessions went and how many.
 */
#include "http/session_store.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "manual_clock.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::http {
namespace {

using namespace std::chrono_literals;
using testutil::CapturedLog;
using testutil::ManualClock;

TEST(SessionStore, CreatesDistinctHexIdsEachLoggedOnce) {
  CapturedLog log;
  SessionStore store(log.logger, 1800);
  auto a = store.createSession();
  auto b = store.createSession();
  ASSERT_TRUE(a.ok() && b.ok());
  // The anchors and the fixed length reject upper-case digits, separators and shortened ids.
  const std::regex hex32("^[0-9a-f]{32}$");
  EXPECT_TRUE(std::regex_match(a.value()->ID, hex32)) << a.value()->ID;
  EXPECT_TRUE(std::regex_match(b.value()->ID, hex32)) << b.value()->ID;
  EXPECT_NE(a.value()->ID, b.value()->ID);
  auto events = log.Events("created new session");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("session_id").as_string(), a.value()->ID);
  EXPECT_EQ(events[1].at("session_id").as_string(), b.value()->ID);
}

TEST(SessionStore, LookupFailures) {
  CapturedLog log;
  SessionStore store(log.logger, 1800);
  auto empty = store.getSession("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "session ID is empty");
  auto missing = store.getSession("0123abcd");
  ASSERT_FALSE(missing.ok());
  // The requested id is repeated in the message, while an empty id has its own message above.
  EXPECT_EQ(missing.error().message(), "session not found: 0123abcd");
}

TEST(SessionStore, DeletingAnUnknownIdIsLoggedAndChangesNothing) {
  CapturedLog log;
  SessionStore store(log.logger, 1800);
  ASSERT_TRUE(store.createSession().ok());
  // The deletion is logged under the id that was asked for, whether or not a session had it; the
  // count shows that the real session stayed.
  store.deleteSession("never-issued");
  EXPECT_EQ(store.count(), 1u);
  auto events = log.Events("deleted session");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("session_id"), "never-issued");
}

TEST(SessionStore, ExpiryKeepsASessionIdleForExactlyTheTimeout) {
  CapturedLog log;
  ManualClock clock;
  SessionStore store(log.logger, 3, clock.Fn());
  auto older = store.createSession().value();
  clock.Advance(1s);
  auto newer = store.createSession().value();
  clock.Advance(3s);  // older idle 4 s, newer exactly 3 s
  store.cleanupExpiredSessions();
  // These lookups must come after the cleanup: a lookup before it would refresh the older session
  // and keep it alive.
  EXPECT_FALSE(store.getSession(older->ID).ok());
  EXPECT_TRUE(store.getSession(newer->ID).ok());
  auto deleted = log.Events("deleted session");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].at("session_id").as_string(), older->ID);
  auto cleaned = log.Events("cleaned up expired sessions");
  ASSERT_EQ(cleaned.size(), 1u);
  EXPECT_EQ(cleaned[0].at("count"), 1);
}

TEST(SessionStore, LookupRefreshesAndNoTimeoutNeverExpires) {
  CapturedLog log;
  ManualClock clock;
  SessionStore store(log.logger, 3, clock.Fn());
  auto s = store.createSession().value();
  clock.Advance(2s);
  ASSERT_TRUE(store.getSession(s->ID).ok());  // refreshed at 2 s
  // The clock is now at 5 s. Counted from the lookup at 2 s the session is idle for exactly 3 s
  // and stays; counted from its creation it would be 5 s and gone.
  clock.Advance(3s);
  store.cleanupExpiredSessions();
  EXPECT_EQ(store.count(), 1u);
  // A cleanup that removes nothing writes no summary line.
  EXPECT_EQ(log.Count("cleaned up expired sessions"), 0u);

  // A timeout of 0 switches expiry off instead of making every session expire at once.
  SessionStore forever(log.logger, 0, clock.Fn());
  ASSERT_TRUE(forever.createSession().ok());
  clock.Advance(1000h);
  forever.cleanupExpiredSessions();
  EXPECT_EQ(forever.count(), 1u);
}

}  // namespace
}  // namespace harborvault::http
