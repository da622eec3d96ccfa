// What a log line keeps of large and secret-bearing values: texts cut with their size noted,
// lists and objects bounded, credentials hidden even where the cut runs through them.
#include "util/log_text.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "util/logger.hpp"

namespace harborvault::util {
namespace {

namespace bj = boost::json;

std::string logged(const LogField& field) {
  std::string line;
  LoggerOptions opts;
  opts.sink = [&](std::string_view l) { line = l; };
  NewLogger(opts).Info("event", {field});
  return line;
}

bj::value fieldOf(const std::string& line) { return bj::parse(line).as_object().at("f"); }

TEST(LogText, AHugeTextBecomesAShortLineWithItsSize) {
  const std::string content(100u << 20, 'x');
  std::string line = logged({"f", content});
  EXPECT_LT(line.size(), 2048u);
  std::string f(fieldOf(line).as_string());
  EXPECT_EQ(f, std::string(kMaxLoggedText, 'x') + "...[cut: 104857600 bytes in all]");
}

TEST(LogText, CutsOnACharacterBoundary) {
  // Two-byte characters with one ASCII byte in front: byte 1024 is in the middle of a character.
  std::string text = "a";
  while (text.size() < 3000) text += "\xC3\xA9";
  std::string f(fieldOf(logged({"f", text})).as_string());
  EXPECT_EQ(f.substr(0, 1023), text.substr(0, 1023));
  EXPECT_EQ(f.substr(1023, 3), "...");
}

TEST(LogText, ACredentialTheCutRunsThroughStaysHidden) {
  // Each secret ("QZ...") starts four bytes before the cut, and only what follows the cut shows
  // that it is one.
  const std::pair<const char*, std::string> cases[] = {
      {"url user", "https://QZQZuser:pw@host/"},
      {"assignment", "API_KEY=QZQZvalue"},
      {"bearer", "Bearer QZQZtoken"},
  };
  for (const auto& [name, tail] : cases) {
    SCOPED_TRACE(name);
    std::size_t at = tail.find("QZ");
    std::string text = std::string(kMaxLoggedText - 4 - at, ' ') + tail + std::string(2000, 'y');
    std::string line = logged({"f", text});
    EXPECT_EQ(line.find("QZ"), std::string::npos) << line;
    EXPECT_NE(line.find("[RED..."), std::string::npos) << line;
  }
}

TEST(LogText, ListsHideTheWordAfterBearerAndAreBounded) {
  const std::vector<std::string> args = {
      "-H", "Authorization:", "Bearer", "t0ken", "-H", "X-Api-Key:", "k3y", "TOKEN=s3c", "plain"};
  bj::value f = fieldOf(logged({"f", args}));
  EXPECT_EQ(f, bj::parse(R"(["-H","Authorization:","[REDACTED]","[REDACTED]","-H","X-Api-Key:","[REDACTED]",
                              "TOKEN=[REDACTED]","plain"])"));
  std::vector<std::string> many(1000, "a");
  bj::array a = fieldOf(logged({"f", many})).as_array();
  ASSERT_EQ(a.size(), kMaxLoggedItems + 1);
  EXPECT_EQ(a.back(), "...[936 more]");
}

TEST(LogText, JSONValuesAreCutBoundedAndRedactedByMemberName) {
  bj::value v = {{"content", std::string(5000, 'z')},
                 {"headers", {{"X-Goog-Api-Key", "g1"}, {"Authorization", bj::array{"a1"}}, {"Accept", "*/*"}}},
                 {"env", {{"DB_PASSWORD", "p1"}}},
                 {"n", 3}};
  bj::object f = fieldOf(logged({"f", v})).as_object();
  EXPECT_EQ(f.at("content").as_string().size(),
            kMaxLoggedText + std::string_view("...[cut: 5000 bytes in all]").size());
  EXPECT_EQ(f.at("headers"),
            bj::parse(R"({"X-Goog-Api-Key":"[REDACTED]","Authorization":"[REDACTED]","Accept":"*/*"})"));
  EXPECT_EQ(f.at("env"), bj::parse(R"({"DB_PASSWORD":"[REDACTED]"})"));
  EXPECT_EQ(f.at("n"), 3);

  bj::object big;
  for (int i = 0; i < 100; ++i) big["k" + std::to_string(i)] = i;
  bj::object g = fieldOf(logged({"f", bj::value(big)})).as_object();
  EXPECT_EQ(g.size(), kMaxLoggedItems + 1);
  EXPECT_EQ(g.at("..."), "...[36 more]");
}

}  // namespace
}  // namespace harborvault::util
