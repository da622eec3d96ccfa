// The call context: what Err says when, and the cancel callbacks that wake blocked waits.
#include "util/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace harborvault {
namespace {

using namespace std::chrono_literals;

std::string errText(const CallContext& ctx) {
  Status st = ctx.Err();
  return st.ok() ? "<ok>" : st.error().message();
}

TEST(CallContext, ErrSaysWhyTheCallIsDone) {
  struct Case {
    const char* name;
    CallContext ctx;
    bool cancel;
    const char* want;
  };
  Case cases[] = {
      {"fresh", CallContext(), false, "<ok>"},
      {"deadline ahead", CallContext::WithTimeout(1h), false, "<ok>"},
      {"deadline passed", CallContext::WithTimeout(-1ms), false, "context deadline exceeded"},
      {"deadline exactly now", CallContext::WithTimeout(0s), false, "context deadline exceeded"},
      {"cancelled", CallContext(), true, "context canceled"},
      {"cancelled after its deadline", CallContext::WithTimeout(-1ms), true, "context canceled"},  // asked for
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cancel) c.ctx.Cancel();
    EXPECT_EQ(errText(c.ctx), c.want);
    EXPECT_EQ(c.ctx.Done(), std::string(c.want) != "<ok>");
    Status st = c.ctx.Err();
    if (!st.ok()) {
      // One identity per reason, however the operation wraps it.
      EXPECT_TRUE(Wrap("failed to delete", st.error()).Is(c.cancel ? ErrCanceled() : ErrDeadlineExceeded()));
      EXPECT_FALSE(st.error().Is(c.cancel ? ErrDeadlineExceeded() : ErrCanceled()));
    }
  }
  EXPECT_EQ(CallContext().Deadline(), CallContext::Clock::time_point::max());
}

TEST(CallContext, CopiesShareOneCancel) {
  CallContext ctx;
  const CallContext copy = ctx;  // what a transport keeps while the operation holds the original
  copy.Cancel();
  EXPECT_EQ(errText(ctx), "context canceled");
  ctx.Cancel();  // a second cancel changes nothing
  EXPECT_EQ(errText(copy), "context canceled");
}

TEST(CallContext, CancelRunsEachRegisteredCallbackOnce) {
  CallContext ctx;
  int first = 0, second = 0, dropped = 0;
  CallContext::CancelRegistration a = ctx.OnCancel([&] { ++first; });
  CallContext::CancelRegistration b = ctx.OnCancel([&] { ++second; });
  {
    CallContext::CancelRegistration gone = ctx.OnCancel([&] { ++dropped; });
  }
  CallContext::CancelRegistration moved = std::move(b);
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);   // a moved registration still holds its callback
  EXPECT_EQ(dropped, 0);  // unregistered before the cancel

  int late = 0;
  CallContext::CancelRegistration after = ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);  // already cancelled: runs at once, here
}

TEST(CallContext, ADeadlineDoesNotRunCancelCallbacks) {
  CallContext ctx = CallContext::WithTimeout(-1ms);
  bool ran = false;
  CallContext::CancelRegistration r = ctx.OnCancel([&] { ran = true; });
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(ran);  // waiting code bounds its wait by Deadline() itself
}

// A cancel racing registration and unregistration on other threads: every callback registered
// before the cancel runs exactly once, none runs after its registration is gone.
TEST(CallContext, CancelRacingRegistrationsRunsEachCallbackAtMostOnce) {
  for (int round = 0; round < 200; ++round) {
    CallContext ctx;
    constexpr int kThreads = 4;
    std::atomic<int> runs[kThreads] = {};
    std::atomic<bool> afterRemoval[kThreads] = {};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < kThreads + 1) std::this_thread::yield();
        {
          CallContext::CancelRegistration r = ctx.OnCancel([&, t] {
            if (afterRemoval[t].load()) ADD_FAILURE() << "callback ran after its registration was destroyed";
            ++runs[t];
          });
        }
        afterRemoval[t] = true;
      });
    }
    ++ready;
    while (ready.load() < kThreads + 1) std::this_thread::yield();
    ctx.Cancel();
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_LE(runs[t].load(), 1) << "thread " << t;
  }
}

TEST(CallContext, CancelWakesAWaiterOnAnotherThread) {
  CallContext ctx;
  std::promise<void> woken;
  CallContext::CancelRegistration r = ctx.OnCancel([&] { woken.set_value(); });
  std::thread canceller([ctx] { ctx.Cancel(); });
  EXPECT_EQ(woken.get_future().wait_for(20s), std::future_status::ready);
  canceller.join();
}

}  // namespace
}  // namespace harborvault

namespace harborvault {
namespace {

struct Report {
  double done;
  std::optional<double> total;
  std::string message;
};

TEST(CallContextProgress, ReportsGoToTheInstalledSinkGrowingAndAtMostTenASecond) {
  CallContext ctx;
  EXPECT_FALSE(ctx.WantsProgress());
  ctx.Progress(1, std::nullopt, "nobody asked");  // no sink: nothing happens

  std::vector<Report> got;
  ctx.OnProgress([&](double done, std::optional<double> total, const std::string& message) {
    got.push_back({done, total, message});
  });
  CallContext copy = ctx;  // the operation sees a copy
  ASSERT_TRUE(copy.WantsProgress());
  copy.Progress(10, 100, "first");
  // A burst right after: all too soon, whatever they say.
  for (int i = 11; i < 1000; ++i) copy.Progress(i, 100, "burst");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].done, 10);
  EXPECT_EQ(got[0].total, std::optional<double>(100));
  EXPECT_EQ(got[0].message, "first");

  // Reported for 1.5 s at every millisecond: about fifteen go through, each larger than the last.
  const auto start = std::chrono::steady_clock::now();
  double n = 1000;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
    copy.Progress(++n, std::nullopt, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(got.size(), 5u);
  EXPECT_LE(got.size(), 17u);
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i].done, got[i - 1].done);
  // A value that does not grow never goes, however long after.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const std::size_t before = got.size();
  copy.Progress(5, std::nullopt, "behind");
  EXPECT_EQ(got.size(), before);
}

}  // namespace
}  // namespace harborvault
