// json::Parse builds its DOM with its own handler: it must read every text exactly as Boost.JSON's
// own parser does (values, repeated keys, numbers, escapes, errors and their messages), long
// strings with escapes included.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "util/json.hpp"

namespace harborvault::json {
namespace {

std::string viaBoost(const std::string& text) {
  boost::json::parse_options opts;
  opts.max_depth = 10000;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, opts);
  return ec ? "json: " + ec.message() : boost::json::serialize(v);
}

std::string viaParse(const std::string& text) {
  Result<Value> v = Parse(text);
  return v.ok() ? boost::json::serialize(v.value()) : v.error().message();
}

TEST(JSONParse, ReadsEveryTextAsBoostJSONDoes) {
  const std::string escapedHalves =
      "\"" + std::string(3 << 20, 'q') + "\\n\\u00e9" + std::string(3 << 20, 'r') + "\"";  // past the reserve
  const std::string cases[] = {
      R"({"a":1,"b":[1,2,{"c":null}],"a":2,"d":"x\ny\u00e9\ud83d\ude00"})",
      R"({"x":1,"y":2,"x":3,"z":4,"y":5})",  // a repeated key keeps its first place and its last value
      R"({"k\u0041":-0,"big":18446744073709551615,"neg":-9223372036854775808,"f":1.5e300,"t":true,"f2":false})",
      R"([[[[]]],{"":{"":[]}}])",
      "  1  ",
      "[]",
      "1 2",  // extra data
      "",
      "[1,",
      R"("abc)",
      "nul",
      R"({"a":1,})",
      "\"\xff\"",               // invalid UTF-8
      std::string(10001, '['),  // too deep
      escapedHalves,
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_EQ(viaParse(text), viaBoost(text));
  }
}

}  // namespace
}  // namespace harborvault::json
