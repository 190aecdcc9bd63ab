/*
 * Exercises WorkerThread only through spawn, finished and join, plus abort_thread_spawn's message.
 * One test joins bodies that return, throw a std::exception, return void and throw a
 * non-exception, and checks the WorkerPanic each leaves. Another watches finished flip only after
 * the body's captures are gone. A death test checks the spawn-failure line. The helper polls
 * finished() rather than joining, so the flag is seen on its own and not through join.
 */
#include "lib/worker_thread.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace corvane_manager_resident_lab {
namespace {

// Polls every millisecond for up to ten seconds and returns either way; the caller asserts
// finished() itself, so a stuck worker fails the test instead of hanging it.
template <class Result>
void wait_finished(const WorkerThread<Result>& worker) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!worker.finished() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(WorkerThread, JoinReportsTheResultOrHowTheBodyEndedAbnormally) {
  auto normal = WorkerThread<int>::spawn([] { return 7; });
  // The explicit -> int keeps this body on run_body's value-returning branch; a lambda that only
  // throws would otherwise deduce void.
  auto failed = WorkerThread<int>::spawn([]() -> int { throw std::runtime_error("boom"); });
  auto silent = WorkerThread<>::spawn([] {});
  // A thrown int is not a std::exception, so run_body's catch (...) records a WorkerPanic with no
  // text.
  auto odd = WorkerThread<>::spawn([] { throw 3; });

  EXPECT_EQ(normal.join(), 7);
  const auto panic = failed.join();
  ASSERT_FALSE(panic);
  EXPECT_EQ(panic.error(), WorkerPanic{"boom"});
  EXPECT_EQ(panic.error().text(), "worker panicked: boom");
  EXPECT_TRUE(silent.join());
  // Not a std::exception: nothing to tell but the abnormal end.
  const auto unknown = odd.join();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), WorkerPanic{});
  EXPECT_EQ(unknown.error().text(), "worker panicked");
}

TEST(WorkerThread, FinishedOnlyOnceTheBodyAndWhatItHeldAreGone) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  // The lambda holds the only strong reference to held, so watch expiring once finished is true
  // shows the body was reset before the flag was stored.
  auto worker = WorkerThread<>::spawn([release, held = std::move(held)] {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // Gives the thread time to start; the body loops until release is set, so finished must still be
  // false.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(worker.finished());
  release->store(true);
  wait_finished(worker);
  ASSERT_TRUE(worker.finished());
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(worker.join());
}

// Calls abort_thread_spawn directly with a built system_error rather than making thread creation
// fail; the parentheses are escaped because EXPECT_DEATH reads its second argument as a regular
// expression.
TEST(WorkerThreadDeathTest, AFailedSpawnStopsTheProcessWithTheSystemReason) {
  EXPECT_DEATH(abort_thread_spawn(std::system_error(EAGAIN, std::generic_category())),
               "failed to spawn thread: Resource temporarily unavailable \\(os error 11\\)");
}

}  // namespace
}  // namespace corvane_manager_resident_lab
