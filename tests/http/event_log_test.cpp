/*
 * Exercises the event log through its public calls: events are framed as server-sent event text,
 * kept up to a count and a byte limit, replayed after a given position and passed on to an
 * attached carrier. A position pairs a stream with a sequence number, and its text form is the id
 * a client resumes from. The tests open a stream or take a session mark first, then append, and
 * compare replays and deliveries with text built here. Later tests cover dropping, completion,
 * closing and concurrent writers.
 */
#include "http/event_log.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace harborvault::http {
namespace {

// A carrier that records what reaches it.
struct Recorder : EventSink {
  // Deliveries are stored without a lock, so a test with several writers relies on the log calling
  // a carrier one event at a time, and must join its threads before reading.
  std::vector<std::string> events;
  int finished = 0;
  void Deliver(std::string event) override { events.push_back(std::move(event)); }
  void Finish() override { ++finished; }
};

// Builds the expected text without calling FrameEvent, so a framing error cannot hide on both
// sides of a comparison. It writes a single data line and so suits only data without line breaks.
std::string framed(EventPosition p, std::string_view data) {
  return "id: " + EventID(p) + "\ndata: " + std::string(data) + "\n\n";
}

// Parsing is strict: both numbers must be present, plain digits and within 64 bits.
// 18446744073709551615 is the largest such value, and one more must be refused rather than wrap to
// 0, which would name a different position.
TEST(EventIDs, RoundTripAndRefusals) {
  EXPECT_EQ(EventID({3, 41}), "3-41");
  EXPECT_EQ(ParseEventID("3-41"), (EventPosition{3, 41}));
  EXPECT_EQ(ParseEventID("0-18446744073709551615"), (EventPosition{0, 18446744073709551615ull}));
  for (const char* bad : {"", "3", "-1", "3-", "a-1", "1-b", "1-2-3", "1 -2", "+1-2", "1-18446744073709551616",
                          "99999999999999999999999-1"}) {
    EXPECT_FALSE(ParseEventID(bad).has_value()) << bad;
  }
}

// A CR LF pair counts as one line break, so "b\r\nc" gives two data lines with no empty one
// between them. The priming event carries an id but empty data, which gives a client a position
// before the first real event.
TEST(EventFraming, EventsAndPriming) {
  EXPECT_EQ(FrameEvent("1-2", R"({"a":1})"), "id: 1-2\ndata: {\"a\":1}\n\n");
  // A line break in the data cannot end the field: each line gets its own.
  EXPECT_EQ(FrameEvent("1-2", "a\nb\r\nc"), "id: 1-2\ndata: a\ndata: b\ndata: c\n\n");
  EXPECT_EQ(PrimingEvent({4, 9}), "id: 4-9\nretry: 1000\ndata: \n\n");
}

// Streams share one sequence: opening a stream, appending to any of them and taking a session mark
// each yield a larger number than the step before.
TEST(EventLog, IdsAreUniqueAndGrowAcrossStreams) {
  EventLog log;
  EventPosition a = log.OpenStream();
  EventPosition b = log.OpenStream();
  EXPECT_NE(a.stream, b.stream);
  EXPECT_NE(a.stream, EventLog::kSessionStream);
  std::vector<std::uint64_t> seqs = {a.seq, b.seq};
  seqs.push_back(log.Append(a.stream, "1")->seq);
  seqs.push_back(log.Append(EventLog::kSessionStream, "2")->seq);
  seqs.push_back(log.Append(b.stream, "3")->seq);
  seqs.push_back(log.SessionMark().seq);
  for (std::size_t i = 1; i < seqs.size(); ++i) EXPECT_LT(seqs[i - 1], seqs[i]);
}

TEST(EventLog, ReplaysOneStreamAfterAnEventInOrder) {
  EventLog log;
  EventPosition s = log.OpenStream();
  EventPosition other = log.OpenStream();
  EventPosition first = *log.Append(s.stream, "first");
  log.Append(other.stream, "elsewhere");
  log.Append(EventLog::kSessionStream, "session");
  EventPosition second = *log.Append(s.stream, "second");
  EventPosition reply = *log.Append(s.stream, "reply", true);

  // The position from OpenStream lies before the stream's first event, so replaying after it
  // returns the whole stream. The events of the other two streams have numbers in between and must
  // not appear.
  EXPECT_EQ(log.EventsAfter(s),
            (std::vector<std::string>{framed(first, "first"), framed(second, "second"), framed(reply, "reply")}));
  EXPECT_EQ(log.EventsAfter(first), (std::vector<std::string>{framed(second, "second"), framed(reply, "reply")}));

  // A carrier that resumes after the first event gets the rest, then the end.
  auto r = std::make_shared<Recorder>();
  // The stream is already complete, so Attach itself delivers the two remaining events and then
  // the end, before it returns.
  ASSERT_TRUE(log.Attach(first, r));
  EXPECT_EQ(r->events, (std::vector<std::string>{framed(second, "second"), framed(reply, "reply")}));
  EXPECT_EQ(r->finished, 1);
  // Nothing is added to a complete stream.
  EXPECT_FALSE(log.Append(s.stream, "late").has_value());
  EXPECT_FALSE(log.Attach({999, 0}, r));  // never opened
}

TEST(EventLog, ACarrierGetsNewEventsAndTheEndAsTheyCome) {
  EventLog log;
  EventPosition s = log.OpenStream();
  auto r = std::make_shared<Recorder>();
  ASSERT_TRUE(log.Attach(s, r));
  EXPECT_TRUE(r->events.empty());
  EventPosition note = *log.Append(s.stream, "note");
  EXPECT_EQ(r->events, std::vector<std::string>{framed(note, "note")});
  EXPECT_EQ(r->finished, 0);
  EventPosition reply = *log.Append(s.stream, "reply", true);
  EXPECT_EQ(r->events.back(), framed(reply, "reply"));
  EXPECT_EQ(r->finished, 1);

  // A newer carrier takes over; the older gets nothing more.
  EventPosition t = log.OpenStream();
  auto older = std::make_shared<Recorder>();
  auto newer = std::make_shared<Recorder>();
  ASSERT_TRUE(log.Attach(t, older));
  ASSERT_TRUE(log.Attach(t, newer));
  // Detach names the carrier as well as the stream, so a replaced connection that closes late
  // cannot unhook its successor. If it did, newer would miss "x".
  log.Detach(t.stream, older.get());  // no longer the carrier: changes nothing
  log.Append(t.stream, "x");
  EXPECT_TRUE(older->events.empty());
  EXPECT_EQ(newer->events.size(), 1u);
  // A carrier that is gone is not called.
  newer.reset();
  log.Append(t.stream, "y");
  // Storing does not depend on delivery: "x" and "y" are both there to replay.
  EXPECT_EQ(log.EventsAfter(t).size(), 2u);
}

// For the session stream neither the final flag nor Complete takes effect. Otherwise the append of
// "b" would return no position, and the later attach would report an end.
TEST(EventLog, TheSessionStreamNeverCompletes) {
  EventLog log;
  EventPosition mark = log.SessionMark();
  log.Append(EventLog::kSessionStream, "a", true);
  log.Complete(EventLog::kSessionStream);
  EventPosition b = *log.Append(EventLog::kSessionStream, "b");
  auto r = std::make_shared<Recorder>();
  ASSERT_TRUE(log.Attach(mark, r));
  EXPECT_EQ(r->events.size(), 2u);
  EXPECT_EQ(r->events.back(), framed(b, "b"));
  EXPECT_EQ(r->finished, 0);
}

TEST(EventLog, BoundsDropTheOldestFirst) {
  struct Case {
    const char* name;
    std::size_t maxEvents;
    std::size_t maxBytes;
    std::size_t added;
    std::size_t kept;
  };
  // Each event below is "id: 0-N\ndata: xxxxxxxxxx\n\n": 26 or 27 bytes.
  const std::vector<Case> cases = {
      {"by count", 5, 1 << 20, 12, 5},
      {"by bytes", 1000, 27 * 4, 12, 4},
      {"within both", 20, 1 << 20, 12, 12},
  };
  // By bytes, the limit is 108: four events of at most 27 bytes fit, while five need at least 130.
  // By count, 12 added and 5 kept means the oldest survivor is added[7].
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log(c.maxEvents, c.maxBytes);
    EventPosition mark = log.SessionMark();
    std::vector<EventPosition> added;
    for (std::size_t i = 0; i < c.added; ++i) added.push_back(*log.Append(EventLog::kSessionStream, "xxxxxxxxxx"));
    EXPECT_EQ(log.Size(), c.kept);
    EXPECT_LE(log.Bytes(), c.maxBytes);
    // The mark stays usable after the events right behind it were dropped; the replay starts at
    // the oldest one left.
    std::vector<std::string> left = log.EventsAfter(mark);
    ASSERT_EQ(left.size(), c.kept);
    // The newest are the ones kept.
    EXPECT_EQ(left.front(), framed(added[c.added - c.kept], "xxxxxxxxxx"));
    EXPECT_EQ(left.back(), framed(added.back(), "xxxxxxxxxx"));
  }
}

TEST(EventLog, TheDefaultBoundsAreAThousandEventsAndFourMebibytes) {
  EventLog log;
  for (int i = 0; i < 1100; ++i) log.Append(EventLog::kSessionStream, "{}");
  EXPECT_EQ(log.Size(), 1000u);
  const std::string big(1024 * 1024, 'x');
  // The small events are older, so all of them go before the log gives up a large one. Of the five
  // large events the last three remain.
  for (int i = 0; i < 5; ++i) log.Append(EventLog::kSessionStream, big);
  EXPECT_LE(log.Bytes(), kEventLogMaxBytes);
  EXPECT_EQ(log.Size(), 3u);  // a fourth event of a mebibyte and its frame would pass the bound
}

TEST(EventLog, AFinishedStreamWhoseEventsAreGoneIsForgotten) {
  // With room for two events, the reply and "a" fill the log, and "b" then evicts the reply. The
  // stream is finished and has nothing left to replay, so attaching to it is refused.
  EventLog log(2, 1 << 20);
  EventPosition s = log.OpenStream();
  log.Append(s.stream, "reply", true);
  log.Append(EventLog::kSessionStream, "a");
  auto r = std::make_shared<Recorder>();
  ASSERT_TRUE(log.Attach(s, r));  // its reply is still kept
  log.Detach(s.stream, r.get());
  log.Append(EventLog::kSessionStream, "b");  // pushes the reply out
  EXPECT_FALSE(log.Attach(s, r));
  // A running stream stays known although none of its events is kept.
  EventPosition running = log.OpenStream();
  log.Append(running.stream, "note");
  log.Append(EventLog::kSessionStream, "c");
  log.Append(EventLog::kSessionStream, "d");
  auto later = std::make_shared<Recorder>();
  EXPECT_TRUE(log.Attach(running, later));
  EventPosition reply = *log.Append(running.stream, "reply", true);
  // "note" was evicted by "c" and "d", so the carrier gets only the reply: a resume can skip
  // dropped events without any sign of it.
  EXPECT_EQ(later->events, std::vector<std::string>{framed(reply, "reply")});
  EXPECT_EQ(later->finished, 1);
}

// Completing a stream ends its carrier even when no event was ever appended. As nothing is stored,
// a later attach fails.
TEST(EventLog, ACompletedStreamWithoutReplyEndsItsCarrier) {
  EventLog log;
  EventPosition s = log.OpenStream();
  auto r = std::make_shared<Recorder>();
  ASSERT_TRUE(log.Attach(s, r));
  log.Complete(s.stream);
  EXPECT_EQ(r->finished, 1);
  EXPECT_TRUE(r->events.empty());
  log.Detach(s.stream, r.get());
  EXPECT_FALSE(log.Attach(s, r));  // nothing left to resume
}

TEST(EventLog, CloseDropsWhatWasKeptButStillFeedsOpenCarriers) {
  EventLog log;
  EventPosition s = log.OpenStream();
  log.Append(s.stream, "note");
  log.Append(EventLog::kSessionStream, "a");
  auto r = std::make_shared<Recorder>();
  ASSERT_TRUE(log.Attach(s, r));
  // Closing empties the store and stops further storing, but leaves streams and carriers in place,
  // so a reply still under way reaches its client together with the end.
  log.Close();
  EXPECT_EQ(log.Size(), 0u);
  EXPECT_EQ(log.Bytes(), 0u);
  log.Append(s.stream, "reply", true);
  EXPECT_EQ(r->events.size(), 2u);  // the note on attaching, the reply now
  EXPECT_EQ(r->finished, 1);
  EXPECT_EQ(log.Size(), 0u);
  log.Append(EventLog::kSessionStream, "b");
  EXPECT_EQ(log.Size(), 0u);
}

TEST(EventLog, ConcurrentWritersKeepOneOrderAndTheBounds) {
  EventLog log(300, 1 << 20);
  EventPosition mark = log.SessionMark();
  auto r = std::make_shared<Recorder>();
  std::vector<EventPosition> streams;
  for (int i = 0; i < 4; ++i) streams.push_back(log.OpenStream());
  // Attached before the writers start, since 1600 appends against a limit of 300 would evict early
  // session events that a later carrier could no longer get.
  ASSERT_TRUE(log.Attach(mark, r));
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      for (int n = 0; n < 200; ++n) {
        log.Append(streams[i].stream, std::to_string(n));
        log.Append(EventLog::kSessionStream, std::to_string(i));
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(log.Size(), 300u);
  // The carrier saw every session event, in the order of their ids.
  ASSERT_EQ(r->events.size(), 800u);
  std::uint64_t last = 0;
  for (const std::string& e : r->events) {
    // Skips the four characters of "id: " and stops at the line end: in "id: 0-57\n" the break is
    // at index 8, so four characters, "0-57", are parsed.
    std::optional<EventPosition> p = ParseEventID(e.substr(4, e.find('\n') - 4));
    ASSERT_TRUE(p.has_value()) << e;
    EXPECT_EQ(p->stream, EventLog::kSessionStream);
    EXPECT_GT(p->seq, last);
    last = p->seq;
  }
}

}  // namespace
}  // namespace harborvault::http
