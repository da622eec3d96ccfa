/*
 * Checks the registry that maps tool names to a descriptor and a handler, lists the descriptors
 * and runs the handlers. RegisterTool stores both parts, ListTools shares the stored descriptors,
 * and CallTool passes the handler's outcome back or reports an unknown name. Once a logger is set,
 * an exception from a handler becomes an error and a log line; without one it reaches the caller.
 * The later tests use threads, promises and deadlines to show that a tool appears whole and that
 * no lock is held while a handler runs.
 */
#include "http/tool_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "testutil/testutil.hpp"
#include "tools/schemas.hpp"

namespace harborvault::http {
namespace {

using testutil::CapturedLog;
using types::CallToolResult;
using types::TextContent;
using Outcome = Result<std::optional<CallToolResult>>;

// Returns a pointer to a const tool, so a descriptor cannot be changed through it once the
// registry shares it.
std::shared_ptr<const types::Tool> descriptor(std::string name, std::string description = "") {
  auto t = std::make_shared<types::Tool>();
  t->Name = std::move(name);
  t->Description = std::move(description);
  t->InputSchema = tools::GetToolSchema("");
  return t;
}

// An Outcome can be an error, a success without a result, or a success with one. The explicit
// optional makes this the third kind.
Outcome textResult(std::string text) {
  CallToolResult r;
  r.Content.push_back(TextContent{.Text = std::move(text)});
  return std::optional<CallToolResult>(std::move(r));
}

// The text is captured by value, because the handler lives on in the registry after this function
// has returned.
ToolHandler answering(std::string text) {
  return [text](const CallContext&, const json::Value&) { return textResult(text); };
}

std::string textOf(const Outcome& got) {
  EXPECT_TRUE(got.ok()) << got.error().message();
  if (!got.ok() || !got.value() || got.value()->Content.empty()) return "<none>";
  return got.value()->Content[0].Text;
}

// Runs f on its own thread and waits for it with a generous deadline, so that a deadlock fails the
// test instead of hanging the run.
template <class F>
bool finishesWithin(std::chrono::seconds limit, F f) {
  // Shared with the thread, because after a timeout this function returns while the thread may
  // still be running. The thread is detached for the same reason: a future from std::async would
  // wait in its destructor and hang on a deadlock after all.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> fut = done->get_future();
  std::thread([done, f]() mutable {
    f();
    done->set_value();
  }).detach();
  return fut.wait_for(limit) == std::future_status::ready;
}

// Gives each test a registry with a logger set, and so with exceptions from handlers turned into
// errors. The log is declared first, so it is destroyed after the fixture has let go of the
// registry.
class ToolRegistryTest : public ::testing::Test {
 protected:
  ToolRegistryTest() : registry(NewToolRegistry()) { registry->SetLogger(log.logger); }
  Outcome call(const std::string& name, const json::Value& args = nullptr) {
    return registry->CallTool(CallContext(), name, args);
  }
  CapturedLog log;
  std::shared_ptr<ToolRegistry> registry;
};

TEST_F(ToolRegistryTest, EmptyRegistryListsNothing) { EXPECT_TRUE(registry->ListTools().empty()); }

TEST_F(ToolRegistryTest, UnknownNamesAreNotFound) {
  registry->RegisterTool(descriptor("read_file"), answering("x"));
  // Names are matched exactly: a different case or a trailing space is another name, and the empty
  // name is unknown only because nothing is registered under it here.
  for (const char* name : {"", "nope", "Read_File", "read_file "}) {
    SCOPED_TRACE(std::string("name \"") + name + "\"");
    Outcome got = call(name);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), std::string("tool not found: ") + name);
  }
  // An unknown name is reported to the caller alone and leaves no line in the log.
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ToolRegistryTest, EmptyNameIsStoredLikeAnyOther) {
  registry->RegisterTool(descriptor(""), answering("anonymous"));
  EXPECT_EQ(textOf(call("")), "anonymous");
}

TEST_F(ToolRegistryTest, SecondRegistrationReplacesBothHalves) {
  registry->RegisterTool(descriptor("echo", "first"), answering("one"));
  registry->RegisterTool(descriptor("echo", "second"), answering("two"));
  auto listed = registry->ListTools();
  ASSERT_EQ(listed.size(), 1u);
  // The descriptor and the handler must both come from the second registration; a new description
  // with the old handler would advertise one tool and run another.
  EXPECT_EQ(listed[0]->Description, "second");
  EXPECT_EQ(textOf(call("echo")), "two");
}

TEST_F(ToolRegistryTest, ListingSharesTheRegisteredDescriptors) {
  auto tool = descriptor("a");
  registry->RegisterTool(tool, answering("a"));
  registry->RegisterTool(descriptor("b"), answering("b"));
  auto listed = registry->ListTools();
  ASSERT_EQ(listed.size(), 2u);
  std::set<std::string> names;
  for (const auto& t : listed) names.insert(t->Name);
  EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(listed[0] == tool || listed[1] == tool);  // the same object, not a copy
}

TEST_F(ToolRegistryTest, HandlerSeesArgumentsAndOutcomesPassUnchanged) {
  const Error refused("invalid path");
  json::Value seen;
  registry->RegisterTool(descriptor("fails"), [&](const CallContext&, const json::Value& args) -> Outcome {
    seen = args;
    return refused;
  });
  registry->RegisterTool(descriptor("nothing"),
                         [](const CallContext&, const json::Value&) -> Outcome {
                           return std::optional<CallToolResult>();
                         });

  Outcome got = call("fails", boost::json::parse(R"({"path":"","n":[1,2]})"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(refused));
  EXPECT_EQ(got.error().message(), "invalid path");
  EXPECT_EQ(seen, boost::json::parse(R"({"path":"","n":[1,2]})"));

  // The first call left an object in seen, so finding null afterwards proves that the handler ran
  // again and was given null.
  ASSERT_FALSE(call("fails").ok());
  EXPECT_TRUE(seen.is_null());  // absent arguments arrive as null

  Outcome none = call("nothing");
  ASSERT_TRUE(none.ok());
  // A handler may succeed without a result, and the registry passes that on as it is instead of
  // making an error of it.
  EXPECT_FALSE(none.value().has_value());
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ToolRegistryTest, PanickingHandlerIsRecoveredAndTheToolKeepsServing) {
  std::atomic<int> calls{0};
  registry->RegisterTool(descriptor("flaky"), [&](const CallContext&, const json::Value&) -> Outcome {
    // Only the first call finds the counter at 0 and throws; the second finds 1 and answers, which
    // shows that the failure left the tool registered and usable.
    if (calls++ == 0) throw std::out_of_range("map::at");
    return textResult("fine");
  });

  Outcome first = call("flaky");
  ASSERT_FALSE(first.ok());
  // The text of the exception follows the prefix in the error, while the log keeps it without the
  // prefix.
  EXPECT_EQ(first.error().message(), "panic: map::at");
  auto events = log.Events("panic recovered");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("panic").as_string(), "map::at");
  EXPECT_TRUE(events[0].contains("stack"));

  EXPECT_EQ(textOf(call("flaky")), "fine");
  EXPECT_EQ(log.Count("panic recovered"), 1u);
}

TEST(ToolRegistryWithoutLogger, CallsHandlersDirectly) {
  auto registry = NewToolRegistry();
  registry->RegisterTool(descriptor("ok"), answering("plain"));
  registry->RegisterTool(descriptor("throws"),
                         [](const CallContext&, const json::Value&) -> Outcome { throw std::runtime_error("x"); });
  EXPECT_EQ(textOf(registry->CallTool(CallContext(), "ok", nullptr)), "plain");
  // Nothing protects the call until SetLogger: the failure reaches the caller as it was thrown.
  EXPECT_THROW((void)registry->CallTool(CallContext(), "throws", nullptr), std::runtime_error);
}

TEST_F(ToolRegistryTest, ListingDuringRegistrationNeverShowsHalfATool) {
  constexpr int kTools = 300;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kTools; ++i) registry->RegisterTool(descriptor("t" + std::to_string(i)), answering("ok"));
    done = true;
  });
  bool sawFinal = false;
  while (!sawFinal) {
    // Read before the listing, not after it. If it is already true, all 300 registrations came
    // before the listing, which must then be complete; read afterwards, it could be true for a
    // list taken too early.
    bool finished = done.load();
    auto listed = registry->ListTools();
    std::set<std::string> names;
    for (const auto& t : listed) {
      ASSERT_TRUE(names.insert(t->Name).second) << "listed twice: " << t->Name;
      // Listed means callable: the handler went in with the descriptor.
      Outcome got = call(t->Name);
      ASSERT_TRUE(got.ok()) << t->Name << ": " << got.error().message();
    }
    if (finished) {
      EXPECT_EQ(listed.size(), static_cast<std::size_t>(kTools));
      sawFinal = true;
    }
  }
  writer.join();
}

TEST_F(ToolRegistryTest, HandlerMayCallIntoTheRegistry) {
  registry->RegisterTool(descriptor("inner"), answering("inner says hi"));
  registry->RegisterTool(descriptor("outer"), [this](const CallContext& ctx, const json::Value&) -> Outcome {
    // Registering takes the write lock: it only succeeds if no lock is held around a running tool.
    registry->RegisterTool(descriptor("added-by-outer"), answering("added"));
    // The handler has just added a tool, so the list holds "inner", "outer" and "added-by-outer",
    // which gives the 3 in the expected text.
    std::size_t listed = registry->ListTools().size();
    Outcome inner = registry->CallTool(ctx, "inner", nullptr);
    if (!inner.ok()) return inner.error();
    return textResult(inner.value()->Content[0].Text + " / " + std::to_string(listed));
  });
  std::string got;
  ASSERT_TRUE(finishesWithin(std::chrono::seconds(60), [&] { got = textOf(call("outer")); }))
      << "a handler calling into its registry deadlocked";
  EXPECT_EQ(got, "inner says hi / 3");
}

TEST_F(ToolRegistryTest, SlowToolDoesNotBlockRegistrationOrOtherCalls) {
  // The handler fulfils started when it is running and then waits for release. A promise can be
  // fulfilled only once, so "slow" may be called just once in this test.
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  registry->RegisterTool(descriptor("slow"), [&, released](const CallContext&, const json::Value&) -> Outcome {
    started.set_value();
    released.wait();
    return textResult("slow done");
  });
  registry->RegisterTool(descriptor("fast"), answering("fast done"));

  std::future<Outcome> slow = std::async(std::launch::async, [&] { return call("slow"); });
  // Without this wait the calls below could finish before the slow tool had begun, and the test
  // would prove nothing.
  started.get_future().wait();
  std::string fast;
  ASSERT_TRUE(finishesWithin(std::chrono::seconds(60), [&] {
    registry->RegisterTool(descriptor("late"), answering("late"));
    fast = textOf(call("fast"));
  })) << "a running tool held the registry's lock";
  EXPECT_EQ(fast, "fast done");
  // Released only after the other work has finished, so that work must have been done while the
  // slow tool was still running.
  release.set_value();
  EXPECT_EQ(textOf(slow.get()), "slow done");
}

}  // namespace
}  // namespace harborvault::http
