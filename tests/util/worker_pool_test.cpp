// The worker pool with real threads: a slow job never holds up another, the thread limit queues
// instead of dropping, idle threads leave, and Stop drops what waits but not what runs.
#include "util/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "testutil/gate.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::util {
namespace {

using namespace std::chrono_literals;

using testutil::Gate;  // jobs wait there until the test opens it

TEST(WorkerPool, SlowJobDoesNotHoldUpTheNext) {
  auto pool = NewWorkerPool(8);
  Gate gate;
  std::atomic<int> done{0};
  pool->Submit([&] { gate.Pass(); });
  pool->Submit([&] { ++done; });
  EXPECT_TRUE(testutil::WaitFor([&] { return done == 1; }));
  gate.Open();
  EXPECT_TRUE(pool->WaitIdle(std::chrono::steady_clock::now() + 20s));
}

TEST(WorkerPool, JobsBeyondTheLimitWaitAndAllRun) {
  auto pool = NewWorkerPool(2);
  Gate gate;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 50; ++i) {
    pool->Submit([&] {
      ++started;
      gate.Pass();
      ++finished;
    });
  }
  EXPECT_TRUE(testutil::WaitFor([&] { return started == 2; }));
  EXPECT_EQ(pool->Threads(), 2u);
  EXPECT_EQ(started, 2);
  gate.Open();
  EXPECT_TRUE(pool->WaitIdle(std::chrono::steady_clock::now() + 20s));
  EXPECT_EQ(finished, 50);
}

TEST(WorkerPool, ManySubmittersEveryJobRunsOnce) {
  auto pool = NewWorkerPool(16);
  std::atomic<int> runs{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) pool->Submit([&] { ++runs; });
    });
  }
  for (auto& t : submitters) t.join();
  EXPECT_TRUE(pool->WaitIdle(std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(runs, 20000);
  EXPECT_LE(pool->Threads(), 16u);
}

TEST(WorkerPool, IdleThreadsLeaveAndNewOnesStart) {
  auto pool = NewWorkerPool(4, 50ms);
  std::atomic<int> runs{0};
  for (int i = 0; i < 4; ++i) pool->Submit([&] { ++runs; });
  EXPECT_TRUE(testutil::WaitFor([&] { return runs == 4 && pool->Threads() == 0; }));
  // A job submitted while a thread is timing out must still run.
  for (int round = 0; round < 20; ++round) {
    pool->Submit([&] { ++runs; });
    std::this_thread::sleep_for(std::chrono::milliseconds(45 + round % 10));
  }
  EXPECT_TRUE(testutil::WaitFor([&] { return runs == 24; }));
}

TEST(WorkerPool, StopDropsQueuedJobsAndLetsRunningOnesFinish) {
  auto pool = NewWorkerPool(1);
  Gate gate;
  std::atomic<bool> firstStarted{false};
  std::atomic<bool> firstDone{false};
  std::atomic<bool> queuedRan{false};
  pool->Submit([&] {
    firstStarted = true;
    gate.Pass();
    firstDone = true;
  });
  ASSERT_TRUE(testutil::WaitFor([&] { return firstStarted.load(); }));
  pool->Submit([&] { queuedRan = true; });
  pool->Stop();
  pool->Submit([&] { queuedRan = true; });
  gate.Open();
  EXPECT_TRUE(testutil::WaitFor([&] { return firstDone && pool->Threads() == 0; }));
  EXPECT_FALSE(queuedRan);
}

TEST(WorkerPool, StopFromInsideAJobAndWithIdleThreads) {
  auto pool = NewWorkerPool(4);
  std::atomic<int> runs{0};
  for (int i = 0; i < 3; ++i) pool->Submit([&] { ++runs; });
  EXPECT_TRUE(pool->WaitIdle(std::chrono::steady_clock::now() + 20s));
  pool->Submit([&, raw = pool.get()] {
    ++runs;
    raw->Stop();
  });
  // The idle threads are woken by Stop and leave; none is left waiting for ever.
  EXPECT_TRUE(testutil::WaitFor([&] { return runs == 4 && pool->Threads() == 0; }));
}

TEST(WorkerPool, FullQueueRefusesAndDropsTheJobUnrun) {
  auto pool = NewWorkerPool(2, 30s, 3);
  Gate gate;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  auto job = [&] {
    ++started;
    gate.Pass();
    ++finished;
  };
  // Two run and three wait, however quickly the threads start.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(pool->Submit(job)) << i;
  EXPECT_TRUE(testutil::WaitFor([&] { return started == 2; }));
  EXPECT_EQ(pool->Queued(), 3u);
  EXPECT_EQ(pool->Running(), 2u);
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  EXPECT_FALSE(pool->Submit([token = std::move(token), &started] { ++started; }));
  EXPECT_TRUE(watch.expired());  // refused: its captures are gone already
  EXPECT_EQ(pool->Threads(), 2u);
  gate.Open();
  EXPECT_TRUE(pool->WaitIdle(std::chrono::steady_clock::now() + 20s));
  EXPECT_EQ(finished, 5);
  EXPECT_EQ(started, 5);
  // Room again once the queue has drained; after Stop nothing is taken.
  EXPECT_TRUE(pool->Submit([] {}));
  pool->Stop();
  EXPECT_FALSE(pool->Submit([] {}));
}

TEST(WorkerPool, NoQueueMeansOnlyTheThreads) {
  auto pool = NewWorkerPool(1, 30s, 0);
  Gate gate;
  std::atomic<int> started{0};
  EXPECT_TRUE(pool->Submit([&] {
    ++started;
    gate.Pass();
  }));
  EXPECT_TRUE(testutil::WaitFor([&] { return started == 1; }));
  EXPECT_FALSE(pool->Submit([] {}));
  gate.Open();
  EXPECT_TRUE(pool->WaitIdle(std::chrono::steady_clock::now() + 20s));
}

}  // namespace
}  // namespace harborvault::util
