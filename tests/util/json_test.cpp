/*
 * Checks the JSON layer in both directions: records and single values written to exact text, and
 * text read back into records. The writing tests compare whole strings, so member order, omitted
 * members, number forms and escapes are all pinned. Output handed to a sink in pieces, or written
 * into a buffer reserved beforehand, is compared with the same value written in one go. The
 * reading tests cover key matching, refusals and their messages, and what a record keeps when a
 * member is absent. Most of them go through enc, which marshals a value and reports a failure.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "types/config.hpp"
#include "types/mcp.hpp"
#include "types/pretouch.hpp"
#include "types/records.hpp"
#include "types/schema.hpp"

namespace harborvault {
namespace {

using namespace types;

template <class T>
std::string enc(const T& v) {
  // The streamed message is evaluated only when the expectation fails, so error() is not asked of
  // a successful result. After a failure the empty string lets the caller's own comparison fail
  // too, without stopping the test.
  Result<std::string> r = json::Marshal(v);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r.value() : std::string();
}

TEST(JsonWrite, RecordsEncodeExactly) {
  CommandTask pending;
  pending.ID = "id";
  pending.Command = "ls";
  pending.Status = kTaskPending;
  pending.ExitCode = -1;
  // Args and Environment were not set, so they appear as null, and the unset times appear as the
  // first instant of year 1.
  EXPECT_EQ(enc(pending), R"({"id":"id","command":"ls","args":null,"work_dir":"","status":"pending",)"
                          R"("start_time":"0001-01-01T00:00:00Z","end_time":"0001-01-01T00:00:00Z","exit_code":-1,)"
                          R"("stdout":"","stderr":"","permission_level":0,"environment":null})");

  EXPECT_EQ(enc(OperationResponse{true, "done"}), R"({"success":true,"message":"done"})");
  EXPECT_EQ(enc(OperationResponse{false, ""}), R"({"success":false,"message":""})");

  // An absent list and an empty one must stay distinct: null for the first, [] for the second.
  ListDirResponse none, empty;
  empty.Files.emplace();
  EXPECT_EQ(enc(none), R"({"files":null})");
  EXPECT_EQ(enc(empty), R"({"files":[]})");

  ExecuteCommandResponse out;
  out.Stdout = "<a> & <b>";
  EXPECT_NE(enc(out).find(R"("stdout":"<a> & <b>")"), std::string::npos);

  Property p;
  p.Type = "boolean";
  // A default of false is still a value and must be written, not dropped as if unset.
  p.Default = false;
  EXPECT_EQ(enc(p), R"({"type":"boolean","default":false})");

  // A null id leaves the member out, while an id of 0 is a real id and stays.
  MCPResponse nullID = NewMCPResponse(nullptr, boost::json::object{});
  MCPResponse zeroID = NewMCPResponse(0.0, boost::json::object{});
  EXPECT_EQ(enc(nullID), R"({"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(enc(zeroID), R"({"jsonrpc":"2.0","id":0,"result":{}})");

  GetCommandHistoryRequest omitted;
  EXPECT_EQ(enc(omitted), "{}");
  ExecuteCommandAsyncRequest envEmpty;
  envEmpty.Environment.emplace();  // empty map is omitted like an absent one
  EXPECT_EQ(enc(envEmpty), R"({"command":"","work_dir":""})");
}

TEST(JsonWrite, NumbersTimesAndText) {
  struct Case {
    double in;
    const char* out;
  };
  // Numbers take the fewest digits that read back as the same double. Plain notation reaches up to
  // 1e20 and down to 0.000001; 1e21 and 1e-7 switch to an exponent.
  for (const Case& c :
       {Case{1, "1"}, Case{1.5, "1.5"}, Case{-0.25, "-0.25"}, Case{1e21, "1e+21"}, Case{1e20, "100000000000000000000"},
        Case{1e-7, "1e-7"}, Case{0.000001, "0.000001"}, Case{0.1 + 0.2, "0.30000000000000004"}}) {
    std::string s;
    json::Writer w(s);
    w.Double(c.in);
    EXPECT_EQ(s, c.out);
  }
  // JSON has no spelling for NaN or infinity, so marshalling must fail instead of writing
  // something unreadable.
  MemoryInfo m;
  m.UsedPercent = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(json::Marshal(m).ok());
  m.UsedPercent = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(json::Marshal(m).ok());

  using namespace std::chrono;
  // The instant is in UTC and the offset shifts only what is printed: 09:03:24 plus 8 hours reads
  // 17:03:24. The fraction loses its trailing zeros, 512000000 ns becoming .512.
  Time t{sys_days(year(2026) / 1 / 6) + hours(9) + minutes(3) + seconds(24) + nanoseconds(512000000), 8 * 3600, true};
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-01-06T17:03:24.512+08:00");
  t.offsetSeconds = 0;
  // One nanosecond more needs all nine digits, and an offset of zero prints as Z.
  t.instant += nanoseconds(1);
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-01-06T09:03:24.512000001Z");
  // Midnight less 3 h 30 min falls on the day before, at 20:30, so the date must move with the
  // offset. A zero fraction is left out together with its point.
  t.offsetSeconds = -(3 * 3600 + 30 * 60);
  t.instant = sys_days(year(2026) / 1 / 6);
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-01-05T20:30:00-03:30");
  EXPECT_EQ(FormatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");

  struct Text {
    std::string in;
    const char* out;
  };
  for (const Text& c :
       {Text{"plain", R"("plain")"}, Text{"q\"b\\", R"("q\"b\\")"}, Text{"a\nb\tc\x01", R"("a\nb\tc\u0001")"},
        Text{"汉字 é", "\"汉字 é\""}, Text{std::string("bad\xff\xfe!"), R"("bad\ufffd\ufffd!")"},
        Text{std::string("\xe6\xb1"), R"("\ufffd\ufffd")"},            // cut multi-byte
        Text{std::string("\xed\xa0\x80"), R"("\ufffd\ufffd\ufffd")"},  // surrogate
        Text{std::string("\xc0\xaf"), R"("\ufffd\ufffd")"},            // overlong
        Text{"line\u2028sep", R"("line\u2028sep")"}}) {
    std::string s;
    json::Writer w(s);
    w.String(c.in);
    EXPECT_EQ(s, c.out);
    EXPECT_TRUE(json::Parse(s).ok()) << s;
  }
}

// Keeps every piece a writer hands over, as the output would receive them.
struct CollectingSink final : json::Sink {
  std::string got;
  std::size_t largestPiece = 0;
  // The buffer belongs to the writer and is only lent here, so it must be emptied once its text is
  // kept; anything left in it would be counted twice.
  void Take(std::string& out) override {
    largestPiece = std::max(largestPiece, out.size());
    got += out;
    out.clear();
  }
};

TEST(JsonWrite, WrittenInPiecesTheTextIsTheSameAsWritten) {
  // Pieces of every kind the escaping treats apart, of uneven lengths, so that the spill points
  // land inside multi-byte sequences, escapes and invalid bytes alike.
  const std::string parts[] = {"plain text ", "é",      "汉字", "\xf0\x9d\x84\x9e",  "q\"b\\", "\n\t\x01", "\xff",
                               "\xe6\xb1",    "\u2028", "<&>",  std::string(37, 'x')};
  ExecuteCommandResponse big;
  // More than three spill lengths of text makes the writer hand over several pieces. The extra
  // part on every seventh turn breaks the regular cycle, so the cuts do not keep meeting the same
  // part.
  for (std::size_t i = 0; big.Stdout.size() < 3 * json::Writer::kSpillBytes; ++i) {
    big.Stdout += parts[i % std::size(parts)];
    if (i % 7 == 0) big.Stdout += parts[(i / 7) % std::size(parts)];
  }
  // The same text shifted by one byte, which moves the cuts to other places within the parts.
  big.Stderr = big.Stdout.substr(1);
  const std::string whole = enc(big);
  std::string wholeAsString;
  // The reference for the second half: the finished JSON escaped once more as a string, with no
  // sink involved.
  json::Writer(wholeAsString).String(whole);

  CollectingSink plain;
  std::string rest;
  json::Writer w(rest, &plain);
  json::writeValue(w, big);
  // The tail that was not handed over stays in the writer's own string, so the full text is the
  // pieces plus that rest.
  EXPECT_EQ(plain.got + rest, whole);
  EXPECT_LE(plain.largestPiece, 2 * json::Writer::kSpillBytes);

  CollectingSink escaped;
  std::string restEscaped;
  json::Writer outer(restEscaped, &escaped);
  // WriteAsString goes from record to escaped string in one pass and must match the two-step
  // result above.
  json::WriteAsString(outer, big);
  EXPECT_EQ(escaped.got + restEscaped, wholeAsString);
  EXPECT_LE(escaped.largestPiece, 2 * json::Writer::kSpillBytes);

  // Pieces already given to a sink cannot be taken back, so Writable has to give the answer before
  // writing starts.
  EXPECT_TRUE(json::Writable(big));
  MemoryInfo m;
  m.UsedPercent = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(json::Writable(m));
}

// The size measured before a reply goes out must be the size written, to the byte, whatever the
// text: a reply allocated at its measured size is never grown, and the cap on replies holds.
TEST(JsonWrite, EncodedSizeIsTheWrittenSize) {
  const std::string texts[] = {
      "",
      "plain",
      std::string(3 * json::Writer::kSpillBytes + 5, '\0'),  // six bytes per byte, twice escaped: seven
      std::string(json::Writer::kSpillBytes - 1, 'x') + "\xe6\xb1\x89" + std::string(100, '"'),  // across a spill
      std::string(json::Writer::kSpillBytes + 3, '\xff'),                                        // invalid UTF-8
      "\xe2\x80\xa8 \xf0\x9d\x84\x9e \x01\x1f\\",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t.size());
    ReadFileResponse r{t};
    // One function drives the plain, the measuring and the presized pass, so all three see the
    // same calls. It writes the record twice, once escaped inside a string and once as an object,
    // to cover both paths.
    auto write = [&](json::Writer& w) {
      w.Raw(R"({"text":)");
      json::WriteAsString(w, r);
      w.Raw(R"(,"structured":)");
      json::writeValue(w, r);
      w.Raw('}');
    };
    std::string whole;
    json::Writer plain(whole);
    write(plain);
    EXPECT_EQ(json::EncodedSize(write), whole.size());

    // Presized to the measure, the writer never grows the buffer: one allocation, no copy.
    std::string sized;
    sized.reserve(whole.size());
    // Growth would move the text to another buffer, so the address taken after the reserve must
    // still hold at the end.
    const char* before = sized.data();
    json::Writer exact(sized, json::Writer::Presized{});
    write(exact);
    EXPECT_EQ(sized, whole);
    EXPECT_EQ(sized.data(), before);
  }
}

// Values from a reader that makes every number a double read as the JSON text they were written
// as would: whole numbers reach integer fields, anything else is the same refusal.
TEST(JsonRead, WholeDoublesReadAsTheirText) {
  // The rows mix whole numbers, fractions, wrong types and numbers at the edge: as a double,
  // 9223372036854775807 rounds up to 9223372036854775808, one past the int64 range.
  const char* args[] = {
      R"({"limit":5,"offset":0})",
      R"({"limit":-3})",
      R"({"limit":1.5})",
      R"({"limit":1e20})",
      R"({"limit":9223372036854775807})",
      R"({"limit":"5"})",
      R"({"user":7})",
      R"({"user":7.5})",
      R"([1])",
      R"(null)",
  };
  for (const char* a : args) {
    SCOPED_TRACE(a);
    json::Value v = json::normaliseAny(json::Parse(a).value());
    GetCommandHistoryRequest viaText, direct;
    // Both records start with the same mark, so rows without an offset also show whether the two
    // routes treat an absent member alike.
    viaText.Offset = direct.Offset = 42;
    // One route turns the value back into text and reads that; the other reads the doubles
    // directly. They must agree on success, on the error text and on the resulting record.
    Status textSt = json::Unmarshal(json::Marshal(v).value(), viaText);
    Status directSt = json::FromValueWholeDoubles(v, direct);
    ASSERT_EQ(directSt.ok(), textSt.ok());
    if (!textSt.ok()) {
      EXPECT_EQ(directSt.error().message(), textSt.error().message());
    } else {
      EXPECT_EQ(enc(direct), enc(viaText));
    }
  }
  ExecuteCommandAsyncRequest a;
  json::Value v = json::normaliseAny(json::Parse(R"({"args":["x"],"permission_level":2,"timeout":30})").value());
  ASSERT_TRUE(json::FromValueWholeDoubles(v, a).ok());
  EXPECT_EQ(a.PermissionLevel, 2);
}

TEST(JsonRead, KeysTypesAndNulls) {
  GetCommandHistoryRequest h;
  // Keys match without regard to case, so LIMIT fills the member written as limit.
  ASSERT_TRUE(json::Unmarshal(R"({"LIMIT":5})", h).ok());
  EXPECT_EQ(h.Limit, 5);
  Status bad = json::Unmarshal(R"({"limit":"5"})", h);
  ASSERT_FALSE(bad.ok());
  // The message names the JSON kind found, the record and member, and the type wanted.
  EXPECT_EQ(bad.error().message(),
            "json: cannot unmarshal string into field GetCommandHistoryRequest.limit of type int64");
  EXPECT_FALSE(json::Unmarshal(R"({"limit":1.5})", h).ok());
  // One more than the largest int64 is refused, not wrapped or clamped.
  EXPECT_FALSE(json::Unmarshal(R"({"limit":9223372036854775808})", h).ok());

  ReadFileRequest r;
  ASSERT_TRUE(json::Unmarshal(R"({"PATH":"a","extra":[1,2]})", r).ok());
  EXPECT_EQ(r.Path, "a");
  ASSERT_TRUE(json::Unmarshal("null", r).ok());
  EXPECT_EQ(r.Path, "a");  // null keeps the record as it was
  EXPECT_FALSE(json::Unmarshal("[]", r).ok());
  EXPECT_FALSE(json::Unmarshal(R"({"path":1})", r).ok());
  // The closing brace is missing, so the text fails even though its only member is complete.
  EXPECT_FALSE(json::Unmarshal(R"({"path":"a")", r).ok());

  // An exact key wins over a case-insensitive one whatever their order.
  CreateFileRequest c;
  ASSERT_TRUE(json::Unmarshal(R"({"path":"exact","Content":"x"})", c).ok());
  EXPECT_EQ(c.Path, "exact");
  EXPECT_EQ(c.Content, "x");

  DeleteDirectoryRequest d;
  d.Recursive = true;
  ASSERT_TRUE(json::Unmarshal(R"({"path":"p"})", d).ok());
  EXPECT_TRUE(d.Recursive);  // absent members keep what the caller put there
  // A false that is present does overwrite, unlike an absent member.
  ASSERT_TRUE(json::Unmarshal(R"({"recursive":false})", d).ok());
  EXPECT_FALSE(d.Recursive);

  MCPRequest req;
  ASSERT_TRUE(json::Unmarshal(R"({"jsonrpc":"2.0","id":7,"method":"m","params":{"a":[1,{"b":2}]}})", req).ok());
  // Where a member can hold any JSON value, numbers become doubles at every depth, including
  // inside params. The id 7 is held as 7.0 and still goes back out as 7.
  ASSERT_TRUE(req.ID.is_double());
  EXPECT_EQ(req.ID.get_double(), 7.0);
  EXPECT_TRUE(req.Params.at("a").at(1).at("b").is_double());
  EXPECT_EQ(enc(NewMCPResponse(req.ID, nullptr)), R"({"jsonrpc":"2.0","id":7})");

  ExecuteCommandAsyncRequest a;
  ASSERT_TRUE(json::Unmarshal(R"({"args":["x"],"environment":{"K":"V"},"permission_level":2})", a).ok());
  // Both members are optional, so they are checked before the dereferences below.
  ASSERT_TRUE(a.Args && a.Environment);
  EXPECT_EQ((*a.Args)[0], "x");
  EXPECT_EQ(a.Environment->at("K"), "V");
  // One element of the wrong type fails the whole read; a number is not turned into a string.
  EXPECT_FALSE(json::Unmarshal(R"({"args":[1]})", a).ok());
  EXPECT_FALSE(json::Unmarshal(R"({"environment":{"K":1}})", a).ok());
}

TEST(JsonRead, RoundTripsRecordsWithTimesAndReferences) {
  CommandHistoryEntry e;
  e.ID = "x";
  e.Args = std::vector<std::string>{"a b"};
  e.StartTime = Time::Now();
  e.EndTime = Time::Now();
  e.Environment = std::map<std::string, std::string>{{"A", "1"}};
  GetCommandHistoryResponse resp;
  resp.History.emplace().push_back(std::make_shared<CommandHistoryEntry>(e));
  resp.Total = 1;
  std::string text = enc(resp);
  GetCommandHistoryResponse back;
  ASSERT_TRUE(json::Unmarshal(text, back).ok());
  // Comparing the encodings covers every written member at once, including those of the entry
  // behind the shared pointer.
  EXPECT_EQ(enc(back), text);
  // This holds only if the text carries the full precision of Time::Now().
  EXPECT_EQ(back.History->at(0)->StartTime, e.StartTime);
}

TEST(JsonPretouch, EveryRecordIsReady) {
  PretouchResult r = PretouchAll();
  // The first error's text is added only on failure, and first is tested before it is followed
  // because it may be empty.
  EXPECT_EQ(r.failed, 0u) << (r.first ? r.first->message() : "");
}

}  // namespace
}  // namespace harborvault
