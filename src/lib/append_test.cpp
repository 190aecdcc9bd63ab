/*
 * Drives start_append_observation with test bodies in place of the store work. The fixture keeps
 * one shared state and one pending list for each test, so the busy flag and any lingering worker
 * carry over from one start to the next. The tests check how each completion maps to an answer,
 * the wait limit, the busy refusal while a worker lingers, and the counting of a worker that
 * throws.
 */
#include "lib/append.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace corvane_manager_resident_lab {
namespace {

using namespace std::chrono_literals;

class AppendTest : public ::testing::Test {
 protected:
  // The deadline is measured from the call: 250 ms out, unless a test gives another value.
  std::string start(const AppendBody& body, Clock::duration until_deadline = 250ms) {
    return start_append_observation(configuration_, shared_, request_,
                                    Clock::now() + until_deadline, pending_, body);
  }

  Configuration configuration_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>(PeerEntries{});
  AppendObservationRequest request_{"op-1", "site/r1", "door", "open"};
  AppendWorkers pending_;
};

TEST_F(AppendTest, ACompletionWithinTheWaitIsAnsweredAndTheWorkerJoined) {
  struct Case {
    AppendCompletion completion;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {AppendStored{R"({"response":{},"receipt":null,"replayed":false})"},
       R"({"response":{},"receipt":null,"replayed":false})"},
      {AppendRefused{}, R"({"error":"append_observation_refused"})"},
      {AppendUncertain{}, R"({"error":"append_observation_uncertain"})"},
  };
  for (const auto& c : cases) {
    AppendObservationRequest seen;
    // The body records the request it received, so the test can check that the worker got the
    // caller's request.
    const std::string answer = start([&](const Configuration&, const AppendObservationRequest& r) {
      seen = r;
      return c.completion;
    });
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(seen, request_);
    // The worker was joined before the answer returned, so the flag is already clear and nothing
    // is left pending.
    EXPECT_FALSE(shared_->append_busy.load());
    EXPECT_TRUE(pending_.empty());
  }
}

TEST_F(AppendTest, ASlowWorkerIsUncertainListedAndKeepsLaterAppendsBusy) {
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  auto slow = [&](const Configuration&, const AppendObservationRequest&) -> AppendCompletion {
    ++runs;
    while (!release.load()) std::this_thread::sleep_for(1ms);
    return AppendStored{"late"};
  };
  const auto started = Clock::now();
  EXPECT_EQ(start(slow), R"({"error":"append_observation_uncertain"})");
  const auto waited = Clock::now() - started;
  // The wait runs to the deadline minus the answer reserve. So it lasts at least 200 ms of the 250
  // ms, yet returns while the body is still held.
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 5s);
  ASSERT_EQ(pending_.size(), 1u);
  EXPECT_TRUE(shared_->append_busy.load());

  // The pending worker still holds the flag, so the second start is refused at once. Its body
  // never runs, which leaves runs at 1.
  EXPECT_EQ(start(slow), R"({"error":"append_observation_busy"})");
  EXPECT_EQ(runs.load(), 1);

  release = true;
  // After the release, joining the listed worker lets its end clear the flag, and a normal end
  // adds no failure.
  EXPECT_TRUE(pending_.front().join().has_value());
  EXPECT_FALSE(shared_->append_busy.load());
  EXPECT_EQ(shared_->append_worker_failures.load(), 0u);
}

TEST_F(AppendTest, AWorkerThatEndsAbnormallyIsUncertainCountedAndFreesTheFlag) {
  auto crash = [](const Configuration&, const AppendObservationRequest&) -> AppendCompletion {
    throw std::runtime_error("append crashed");
  };
  // The throw ends the worker without sending. The call returns uncertain, the failed join is
  // counted, and the flag is cleared as the worker unwinds.
  EXPECT_EQ(start(crash), R"({"error":"append_observation_uncertain"})");
  EXPECT_EQ(shared_->append_worker_failures.load(), 1u);
  EXPECT_FALSE(shared_->append_busy.load());
  EXPECT_TRUE(pending_.empty());
}

TEST_F(AppendTest, LessThanTheAnswerReserveLeftMeansNoWaitAtAll) {
  std::atomic<bool> release{false};
  auto slow = [&](const Configuration&, const AppendObservationRequest&) -> AppendCompletion {
    while (!release.load()) std::this_thread::sleep_for(1ms);
    return AppendRefused{};
  };
  const auto started = Clock::now();
  // With 20 ms left, wait_limit gives zero once the time remaining is under APPEND_ANSWER_RESERVE.
  // The answer comes back at once, and the worker is listed as pending.
  EXPECT_EQ(start(slow, 20ms), R"({"error":"append_observation_uncertain"})");
  EXPECT_LT(Clock::now() - started, 2s);
  ASSERT_EQ(pending_.size(), 1u);
  release = true;
  EXPECT_TRUE(pending_.front().join().has_value());
  EXPECT_FALSE(shared_->append_busy.load());
}

}  // namespace
}  // namespace corvane_manager_resident_lab
