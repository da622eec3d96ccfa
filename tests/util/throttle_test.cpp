#include "util/throttle.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace harborvault::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ProgressGate, AdmitsOnlyGrowthAndAtMostOncePerInterval) {
  ProgressGate gate(100ms);
  const Clock::time_point t0 = Clock::now();
  struct Step {
    double progress;
    Clock::duration at;
    bool admitted;
  };
  const std::vector<Step> steps = {
      {1, 0ms, true},     // the first report always goes
      {2, 50ms, false},   // too soon
      {3, 100ms, true},   // an interval after the last admitted one
      {3, 300ms, false},  // no growth
      {2, 400ms, false},  // a step back
      {4, 400ms, true},  {5, 499ms, false}, {6, 500ms, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.progress);
    EXPECT_EQ(gate.Admit(s.progress, t0 + s.at), s.admitted);
  }
}

TEST(WindowBudget, RefusesBeyondTheLimitUntilTheNextWindow) {
  WindowBudget budget(3, 1s);
  const Clock::time_point t0 = Clock::now();
  int admitted = 0;
  for (int i = 0; i < 10; ++i) admitted += budget.Admit(t0 + i * 10ms) ? 1 : 0;
  EXPECT_EQ(admitted, 3);
  EXPECT_EQ(budget.Refused(), 7u);
  EXPECT_FALSE(budget.Admit(t0 + 999ms));
  // A new window opens a second after the first admission of the last one.
  EXPECT_TRUE(budget.Admit(t0 + 1000ms));
  EXPECT_TRUE(budget.Admit(t0 + 1500ms));
  EXPECT_TRUE(budget.Admit(t0 + 1999ms));
  EXPECT_FALSE(budget.Admit(t0 + 1999ms));
  EXPECT_EQ(budget.Refused(), 9u);
}

}  // namespace
}  // namespace harborvault::util
