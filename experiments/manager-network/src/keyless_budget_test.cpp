/*
 * Tests KeylessBudget with explicit time points, so the refill arithmetic is checked exactly
 * rather than against the wall clock.
 */
#include "keyless_budget.h"

#include <gtest/gtest.h>

namespace corvane_manager_network_lab {
namespace {

using std::chrono::milliseconds;

TEST(KeylessBudget, SpendsItsRowsThenRefillsAtItsRateUpToItsSize) {
  const auto t0 = KeylessBudget::Clock::now();
  KeylessBudget budget(120, t0);
  // A full budget of 120 rows pays for 60 takes of 2 at the same instant; the next two takes are
  // refused and counted.
  for (int k = 0; k < 60; ++k) EXPECT_TRUE(budget.take(2, t0)) << k;
  EXPECT_FALSE(budget.take(2, t0));
  EXPECT_FALSE(budget.take(1, t0));
  EXPECT_EQ(budget.turned_away(), 2u);

  // 120 rows a minute: one row every 500 ms, exactly.
  EXPECT_FALSE(budget.take(1, t0 + milliseconds(499)));
  EXPECT_TRUE(budget.take(1, t0 + milliseconds(500)));
  EXPECT_FALSE(budget.take(1, t0 + milliseconds(999)));
  EXPECT_TRUE(budget.take(1, t0 + milliseconds(1000)));

  // A quiet hour fills it up to its size and no further.
  const auto later = t0 + std::chrono::hours(1);
  // The four refusals so far bring turned_away to 6 here: at 499 ms, 999 ms, 121 rows and the last
  // single row.
  EXPECT_FALSE(budget.take(121, later));
  EXPECT_TRUE(budget.take(120, later));
  EXPECT_FALSE(budget.take(1, later));
  EXPECT_EQ(budget.turned_away(), 6u);
}

TEST(KeylessBudget, ABudgetOfNothingTurnsEveryoneAwayAndTimeGoingBackRefillsNothing) {
  const auto t0 = KeylessBudget::Clock::now();
  KeylessBudget none(0, t0);
  EXPECT_FALSE(none.take(1, t0 + std::chrono::hours(24)));
  // A zero-row take costs 0, so it succeeds even with nothing held.
  EXPECT_TRUE(none.take(0, t0));

  KeylessBudget budget(120, t0);
  EXPECT_TRUE(budget.take(120, t0));
  // A time before refilled_at_ refills nothing and does not move refilled_at_ back. At 499 ms the
  // refill is 499 × 120 = 59,880 units, still short of the 60,000 one row costs.
  EXPECT_FALSE(budget.take(1, t0 - milliseconds(10'000)));
  EXPECT_FALSE(budget.take(1, t0 + milliseconds(499)));
}

}  // namespace
}  // namespace corvane_manager_network_lab
