#include "util/recovery.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "testutil/testutil.hpp"

namespace harborvault {
namespace {

using testutil::CapturedLog;

TEST(Recovery, EscapedFailuresBecomeErrorsWithOneLogLine) {
  const Error diskGone("disk gone");
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* message;
    const char* panicField;
  };
  const Case cases[] = {
      {"text", [] { throw "boom"; }, "panic: boom", "boom"},
      {"std::string", [] { throw std::string("boom"); }, "panic: boom", "boom"},
      {"error value", [&] { throw diskGone; }, "panic: disk gone", "disk gone"},
      {"std::exception", [] { throw std::runtime_error("vector too long"); }, "panic: vector too long",
       "vector too long"},
      {"int", [] { throw 42; }, "panic: 42", "42"},
      {"negative long", [] { throw -7L; }, "panic: -7", "-7"},
      {"double", [] { throw 2.5; }, "panic: 2.5", "2.5"},
      {"bool", [] { throw true; }, "panic: true", "true"},
      {"unnamed type", [] { throw std::pair<int, int>(1, 2); }, "panic: unknown exception", "unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    RecoveryHandler handler(log.logger);
    Result<int> got = handler.RecoverWithValue<int>([&]() -> Result<int> {
      c.fail();
      return 1;
    });
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.message);

    auto events = log.Events("panic recovered");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("level").as_string(), "ERROR");
    EXPECT_EQ(events[0].at("panic").as_string(), c.panicField);
    ASSERT_TRUE(events[0].contains("stack"));
    EXPECT_FALSE(events[0].at("stack").as_string().empty());
    EXPECT_EQ(log.Lines().size(), 1u);
  }
}

TEST(Recovery, CaughtErrorStaysRecognisable) {
  const Error diskGone("disk gone");
  CapturedLog log;
  auto handler = NewRecoveryHandler(log.logger);
  Status got = handler->Recover([&]() -> Status { throw diskGone; });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "panic: disk gone");
  EXPECT_TRUE(got.error().Is(diskGone));
  EXPECT_FALSE(got.error().Is(Error("disk gone")));  // identity, not text

  // A thrown wrapper keeps its own cause recognisable too.
  Status wrapped = handler->Recover([&]() -> Status { throw Wrap("flush failed", diskGone); });
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error().message(), "panic: flush failed: disk gone");
  EXPECT_TRUE(wrapped.error().Is(diskGone));
}

TEST(Recovery, NormalOutcomesPassUnchangedWithoutLogging) {
  const Error notFound("not found");
  CapturedLog log;
  RecoveryHandler handler(log.logger);

  Status st = handler.Recover([&]() -> Status { return notFound; });
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(notFound));
  EXPECT_EQ(st.error().message(), "not found");

  EXPECT_TRUE(handler.Recover([]() -> Status { return {}; }).ok());

  Result<std::string> value =
      handler.RecoverWithValue<std::string>([]() -> Result<std::string> { return std::string("ok"); });
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), "ok");

  EXPECT_TRUE(log.Lines().empty());
}

TEST(Recovery, ConversionWithoutLogging) {
  auto convert = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return RecoveryHandler::panicToError(std::current_exception()).message();
    }
  };
  EXPECT_EQ(convert("boom"), "panic: boom");
  EXPECT_EQ(convert(42), "panic: 42");
  EXPECT_EQ(convert(std::logic_error("bad state")), "panic: bad state");
  EXPECT_EQ(RecoveryHandler::panicToError(nullptr).message(), "panic: unknown exception");
}

}  // namespace
}  // namespace harborvault
