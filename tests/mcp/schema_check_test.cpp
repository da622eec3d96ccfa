// The argument check of the stdio side: defaults, types, required members, enums, bounds, lengths
// and patterns, one table of schema + arguments -> prepared arguments or the exact refusal.
#include "mcp/schema_check.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

namespace harborvault::mcp {
namespace {

namespace bj = boost::json;

// One schema with a bit of everything a tool schema uses.
constexpr const char* kSchema = R"({"type":"object","properties":{
    "path":{"type":"string","minLength":1,"maxLength":8},
    "count":{"type":"integer","minimum":0,"maximum":10,"default":1},
    "ratio":{"type":"number","exclusiveMinimum":0,"exclusiveMaximum":1},
    "mode":{"type":"string","enum":["plain","loud"],"default":"plain"},
    "url":{"type":"string","pattern":"^https?://"},
    "flag":{"type":"boolean","default":false},
    "tags":{"type":"array","items":{"type":"string"}},
    "maybe":{"type":"string","nullable":true},
    "env":{"type":"object","additionalProperties":{"type":"string"}}},
  "required":["path"]})";

// A single compiled schema serves every row. Each row parses its own arguments, lets
// PrepareArguments change them in place, then compares either the changed value or the refusal
// text. With {"path":"a"}, count, mode and flag are added from their defaults, while ratio, url,
// tags, maybe and env have no default and stay absent.
TEST(SchemaCheck, PrepareArgumentsFillsDefaultsAndRefusesWhatDoesNotFit) {
  struct Case {
    // JSON null for the whole value is treated like an empty object, so it fails on the missing
    // path. An array or a string in its place fails on its type instead.
    const char* args;  // JSON; "null" for absent arguments
    const char* want;  // the prepared arguments, or nullptr when refused
    // The complete message, compared exactly. It locates nested values by zero-based index or by
    // dotted key, as in tags[1] and env.A. It must be set whenever want is nullptr, and it is not
    // read otherwise.
    const char* error;
  };
  // minimum and maximum admit the bound itself, so count 10 passes and 11 fails; the exclusive
  // forms refuse it, so ratio fails at both 0 and 1. An explicit null passes only for the nullable
  // maybe, and the undeclared member extra is kept unchanged.
  const Case cases[] = {
      // defaults fill only what is absent; a whole number for an integer becomes one
      {R"({"path":"a"})", R"({"path":"a","count":1,"mode":"plain","flag":false})", nullptr},
      {R"({"path":"a","count":3.0,"flag":true})", R"({"path":"a","count":3,"flag":true,"mode":"plain"})", nullptr},
      {R"({"path":"a","maybe":null,"extra":1})",
       R"({"path":"a","maybe":null,"extra":1,"count":1,"mode":"plain","flag":false})", nullptr},
      // required and types
      {"null", nullptr, "missing required argument \"path\""},
      {"{}", nullptr, "missing required argument \"path\""},
      {"[]", nullptr, "arguments: expected object, got array"},
      {R"("x")", nullptr, "arguments: expected object, got string"},
      {R"({"path":null})", nullptr, "argument \"path\": expected string, got null"},
      {R"({"path":"a","count":"3"})", nullptr, "argument \"count\": expected integer, got string"},
      {R"({"path":"a","count":2.5})", nullptr, "argument \"count\": expected integer, got number"},
      {R"({"path":"a","flag":"yes"})", nullptr, "argument \"flag\": expected boolean, got string"},
      {R"({"path":"a","tags":["x",2]})", nullptr, "argument \"tags[1]\": expected string, got integer"},
      {R"({"path":"a","env":{"A":1}})", nullptr, "argument \"env.A\": expected string, got integer"},
      // bounds and lengths, at and past the edges
      {R"({"path":"a","count":10})", R"({"path":"a","count":10,"mode":"plain","flag":false})", nullptr},
      {R"({"path":"a","count":11})", nullptr, "argument \"count\": 11 is greater than the maximum 10"},
      {R"({"path":"a","count":-1})", nullptr, "argument \"count\": -1 is less than the minimum 0"},
      {R"({"path":"a","ratio":0})", nullptr, "argument \"ratio\": 0 must be greater than 0"},
      {R"({"path":"a","ratio":1})", nullptr, "argument \"ratio\": 1 must be less than 1"},
      {R"({"path":""})", nullptr, "argument \"path\": must not be empty"},
      {R"({"path":"12345678"})", R"({"path":"12345678","count":1,"mode":"plain","flag":false})", nullptr},
      {R"({"path":"123456789"})", nullptr, "argument \"path\": must be at most 8 characters long"},
      {R"({"path":"éééééééé"})", R"({"path":"éééééééé","count":1,"mode":"plain","flag":false})",
       nullptr},  // characters, not bytes
      // enums and patterns
      {R"({"path":"a","mode":"quiet"})", nullptr, "argument \"mode\": \"quiet\" is not one of \"plain\", \"loud\""},
      {R"({"path":"a","url":"ftp://x"})", nullptr,
       "argument \"url\": \"ftp://x\" does not match the pattern \"^https?://\""},
      {R"({"path":"a","url":"https://x"})", R"({"path":"a","url":"https://x","count":1,"mode":"plain","flag":false})",
       nullptr},
  };
  Result<std::shared_ptr<const Schema>> schema = Schema::Compile(bj::parse(kSchema));
  ASSERT_TRUE(schema.ok()) << schema.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Parsed afresh for each row because PrepareArguments writes into it; defaults filled for one
    // row must not reach the next.
    json::Value args = bj::parse(c.args);
    Status st = schema.value()->PrepareArguments(args);
    if (c.want == nullptr) {
      // A failed ASSERT leaves the whole test, so the rows after it do not run. It has to come
      // before error() is read.
      ASSERT_FALSE(st.ok()) << bj::serialize(args);
      EXPECT_EQ(st.error().message(), c.error);
    } else {
      ASSERT_TRUE(st.ok()) << st.error().message();
      // Compared as JSON values, so the order in which defaults are added does not matter. Number
      // kinds do matter: a double 3.0 is not equal to the integer 3, so this also proves the
      // conversion.
      EXPECT_EQ(args, bj::parse(c.want));
      // Prepared arguments must pass the plain check too, filled defaults included.
      EXPECT_TRUE(schema.value()->Validate(args).ok());
    }
  }
}

// A length bound too large for any string or list (1e43) compiles as no bound at all.
TEST(SchemaCheck, AHugeLengthBoundBoundsNothing) {
  // The literal does not fit in 64 bits, so the parser yields a double, and compiling has to cope
  // with a value outside the range of any integer length type.
  Result<std::shared_ptr<const Schema>> got =
      Schema::Compile(bj::parse(R"({"type":"string","maxLength":9999999999999999999999999999999999999999993})"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  bj::value args = "some text";
  EXPECT_TRUE(got.value()->Validate(args).ok());
}

// Errors at the root begin with "schema:", those inside a member with its property name. A default
// is checked against its own property's rules: 4 over a maximum of 3 is refused here, before any
// call could receive it, and the argument check's message is embedded in the error.
TEST(SchemaCheck, SchemasThatCannotBeEnforcedAreRefusedAtCompile) {
  struct Case {
    const char* schema;
    // The unclosed pattern "([a-z" is the row that leaves the wording open.
    const char* error;  // nullptr: only that it is refused
  };
  const Case cases[] = {
      {R"({"type":"strin"})", "schema: unknown type \"strin\""},
      {R"({"type":"object","properties":{"a":{"anyOf":[]}}})", "property \"a\": keyword \"anyOf\" is not supported"},
      {R"({"type":"string","pattern":"([a-z"})", nullptr},
      {R"({"type":"integer","minimum":"0"})", "schema: \"minimum\" must be a number"},
      {R"({"type":"string","minLength":-1})", "schema: \"minLength\" must be a non-negative integer"},
      {R"({"type":"string","enum":[]})", "schema: \"enum\" must be a non-empty list"},
      {R"({"type":"object","properties":{"a":{"type":"integer","maximum":3,"default":4}}})",
       "property \"a\": default 4 does not fit: arguments: 4 is greater than the maximum 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    Result<std::shared_ptr<const Schema>> got = Schema::Compile(bj::parse(c.schema));
    ASSERT_FALSE(got.ok());
    if (c.error) {
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace harborvault::mcp
