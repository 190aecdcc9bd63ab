/*
 * Tests the replication worker's helpers directly, without a worker thread or a network: booking
 * results into the peer table and the private delay map, backoff, offer identifiers, random
 * tokens, due decisions and loss detection. The Booking fixture builds a Shared with a single peer
 * "r2", drives book_exchange and record_local_failure against it, and reads the entry back under
 * the table lock after each call. Within one test the fixture persists across loop iterations, so
 * counters accumulate and the expectations track them with running tallies.
 */
#include "lib/replication.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <stdexcept>
#include <thread>

#include "lib/random_token.h"

namespace corvane_manager_resident_lab {
namespace {

namespace net = corvane_manager_network_lab;
using Result = std::expected<net::ImportResult, net::Error>;

// A one-second interval under an eight-second cap gives the backoff sequence 2, 4, 8, 8 seconds
// checked below.
constexpr std::uint64_t INTERVAL = 1000;
constexpr std::uint64_t MAX_BACKOFF = 8000;
// Used to reach saturation in counters and backoff, and the widest negative difference.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// A confirmation that is not a replay (last field false), reporting `history_len` as the peer's
// history length.
Result acknowledged(std::uint64_t history_len) {
  return net::ImportResult{{"network:x", std::string(64, 'e')}, 0, history_len, false};
}

// Only `source` varies between failure cases; it alone decides the outcome that gets booked.
Result failed(net::ErrorSource source) {
  return std::unexpected(net::Error{net::ErrorCategory::Refused, source, "no"});
}

// One peer "r2", and the worker's private delay map.
class Booking : public ::testing::Test {
 protected:
  // The peer's table entry is created at now, so its first next_attempt is already reached.
  Booking() : shared_(initial_peer_entries({{"r2", {}, "k"}}, Clock::now())) {}

  void book(std::uint64_t local_len, const Result& result) {
    ASSERT_TRUE(book_exchange(INTERVAL, MAX_BACKOFF, shared_, delays_, "r2", local_len, result));
  }

  // Returns a copy, so the table lock is released before any expectation runs.
  PeerEntry entry() { return shared_.peers.lock()->entries().at("r2"); }

  // Milliseconds from now until the peer is due again.
  std::int64_t due_in_ms() {
    // Negative once next_attempt has passed. It is measured a little after booking, so it comes
    // out slightly below the delay just set.
    return std::chrono::duration_cast<std::chrono::milliseconds>(entry().next_attempt -
                                                                 Clock::now())
        .count();
  }

  Shared shared_;
  DelayMap delays_;
};

TEST_F(Booking, ASuccessReportsTheAcknowledgedLengthAndItsSignedDifference) {
  struct Case {
    std::uint64_t local, acknowledged;
    Int128 delta;
  };
  // Each case is booked on top of the previous one. For example, local 5 with acknowledged 3 gives
  // -2, and local U64_MAX with acknowledged 0 gives -U64_MAX, which only a 128-bit delta can hold.
  const Case cases[] = {{5, 7, 2}, {5, 3, -2}, {4, 4, 0}, {U64_MAX, 0, -Int128(U64_MAX)}};
  std::uint64_t successes = 0;
  for (const Case& c : cases) {
    book(c.local, acknowledged(c.acknowledged));
    const PeerEntry after = entry();
    EXPECT_EQ(after.status.authenticated_successes, ++successes);
    EXPECT_EQ(after.status.acknowledged_history_len, c.acknowledged);
    EXPECT_EQ(after.status.local_history_len_at_attempt, c.local);
    EXPECT_EQ(after.status.history_count_delta, c.delta);
    EXPECT_EQ(after.status.outcome, PeerOutcome::AuthenticatedImportReceipt);
    EXPECT_TRUE(after.last_success);
  }
  // No case here was a failure, so the failure counter stays at zero.
  EXPECT_EQ(entry().status.failures, 0u);
}

TEST_F(Booking, AFailureNamesItsDeciderAndKeepsTheLastSuccess) {
  book(5, acknowledged(7));
  const auto success_at = entry().last_success;
  const std::pair<net::ErrorSource, std::string> cases[] = {
      {net::ErrorSource::Local, "local_exchange_failure"},
      {net::ErrorSource::UnauthenticatedRemoteDiagnostic, "unauthenticated_remote_diagnostic"},
      {net::ErrorSource::AuthenticatedRemoteRefusal, "authenticated_remote_refusal"},
  };
  std::uint64_t failures = 0;
  for (const auto& [source, outcome] : cases) {
    book(6, failed(source));
    const PeerEntry after = entry();
    EXPECT_EQ(corvane_manager_ha_lab::json::enum_text(after.status.outcome), outcome);
    EXPECT_EQ(after.status.failures, ++failures);
    // A failure clears the delta but keeps the acknowledged 7 from the last success, while the
    // local length records this attempt's 6.
    EXPECT_EQ(after.status.history_count_delta, std::nullopt);
    EXPECT_EQ(after.status.local_history_len_at_attempt, 6u);
    EXPECT_EQ(after.status.acknowledged_history_len, 7u);
    EXPECT_EQ(after.last_success, success_at);
    EXPECT_EQ(after.status.authenticated_successes, 1u);
  }
}

TEST_F(Booking, FailuresDoubleTheDelayUpToTheCapAndASuccessResetsIt) {
  // From the interval, each failure doubles: 2, 4, 8, 8 seconds; local
  // failures and exchange failures count alike.
  const std::uint64_t expected[] = {2000, 4000, 8000, 8000};
  // Even steps book exchange failures and odd steps local failures, and both double the same
  // entry: 1000, 2000, 4000, 8000, then 8000 at the cap.
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    if (i % 2 == 0) {
      book(1, failed(net::ErrorSource::Local));
    } else {
      ASSERT_TRUE(
          record_local_failure(INTERVAL, MAX_BACKOFF, shared_, delays_, "r2", std::nullopt));
    }
    EXPECT_EQ(delays_.at("r2"), expected[i]) << i;
    // The next attempt is the booking time plus the delay, so the time until due lies within a
    // second below it.
    EXPECT_LE(due_in_ms(), static_cast<std::int64_t>(expected[i]));
    EXPECT_GT(due_in_ms(), static_cast<std::int64_t>(expected[i]) - 1000);
  }
  // A success puts the delay back to the interval, whatever the failures had raised it to.
  book(1, acknowledged(1));
  EXPECT_EQ(delays_.at("r2"), INTERVAL);
  EXPECT_LE(due_in_ms(), static_cast<std::int64_t>(INTERVAL));
  EXPECT_GT(due_in_ms(), 0);
}

TEST(Backoff, DoublingSaturatesBeforeTheCap) {
  EXPECT_EQ(backed_off(1000, 8000), 2000u);
  EXPECT_EQ(backed_off(5000, 8000), 8000u);
  // Doubling U64_MAX/2+1 exceeds the range, so the result saturates at U64_MAX; doubling zero
  // stays zero.
  EXPECT_EQ(backed_off(U64_MAX / 2 + 1, U64_MAX), U64_MAX);
  EXPECT_EQ(backed_off(U64_MAX, U64_MAX), U64_MAX);
  EXPECT_EQ(backed_off(0, 8000), 0u);
}

TEST_F(Booking, ALocalFailureBeforeASnapshotReportsNoLength) {
  book(5, acknowledged(7));
  // With no snapshot taken, the recorded length becomes absent, replacing the 5 booked by the
  // success.
  ASSERT_TRUE(record_local_failure(INTERVAL, MAX_BACKOFF, shared_, delays_, "r2", std::nullopt));
  EXPECT_EQ(entry().status.local_history_len_at_attempt, std::nullopt);
  ASSERT_TRUE(record_local_failure(INTERVAL, MAX_BACKOFF, shared_, delays_, "r2", 9));
  const PeerEntry after = entry();
  EXPECT_EQ(after.status.local_history_len_at_attempt, 9u);
  EXPECT_EQ(after.status.history_count_delta, std::nullopt);
  EXPECT_EQ(after.status.outcome, PeerOutcome::LocalExchangeFailure);
  EXPECT_EQ(after.status.failures, 2u);
}

TEST_F(Booking, CountersSaturate) {
  {
    // The guard's scope ends before booking, because booking takes the same lock.
    auto guard = shared_.peers.lock();
    guard->entries().at("r2").status.failures = U64_MAX;
    guard->entries().at("r2").status.authenticated_successes = U64_MAX;
  }
  // An exchange failure, a local failure and a success, each of which would step past the maximum
  // if the counters did not saturate.
  book(1, failed(net::ErrorSource::Local));
  ASSERT_TRUE(record_local_failure(INTERVAL, MAX_BACKOFF, shared_, delays_, "r2", 1));
  book(1, acknowledged(1));
  EXPECT_EQ(entry().status.failures, U64_MAX);
  EXPECT_EQ(entry().status.authenticated_successes, U64_MAX);
}

TEST_F(Booking, AnUnknownPeerOrAPoisonedTableEndsTheWorker) {
  EXPECT_EQ(book_exchange(INTERVAL, MAX_BACKOFF, shared_, delays_, "r9", 1, acknowledged(1)),
            std::unexpected(std::string("unknown peer")));
  EXPECT_EQ(record_local_failure(INTERVAL, MAX_BACKOFF, shared_, delays_, "r9", std::nullopt),
            std::unexpected(std::string("unknown peer")));
  // Errors for an unknown peer leave the delay map untouched.
  EXPECT_FALSE(delays_.contains("r9"));

  // Another thread unwinds by exception while holding the guard, which poisons the table; joining
  // first ensures the poisoning has happened before the checks.
  std::thread([&] {
    try {
      auto guard = shared_.peers.lock();
      throw std::runtime_error("unwinding while holding the table");
    } catch (const std::runtime_error&) {
    }
  }).join();
  EXPECT_EQ(book_exchange(INTERVAL, MAX_BACKOFF, shared_, delays_, "r2", 1, acknowledged(1)),
            std::unexpected(std::string("status lock poisoned")));
  EXPECT_EQ(record_local_failure(INTERVAL, MAX_BACKOFF, shared_, delays_, "r2", std::nullopt),
            std::unexpected(std::string("status lock poisoned")));
}

TEST(Offers, AnUnchangedSnapshotKeepsItsOperationAndAChangedOneGetsAFreshOne) {
  OfferMap offers;
  // The first offer for a snapshot draws a fresh token.
  const std::string first = offer_operation_id(offers, "r2", std::string(64, '1')).value();
  EXPECT_EQ(offer_operation_id(offers, "r2", std::string(64, '1')), first);
  // Each peer has its own offer.
  const std::string other_peer = offer_operation_id(offers, "r3", std::string(64, '1')).value();
  // Offers are kept per peer, so the same digest offered to "r3" gets its own token.
  EXPECT_NE(other_peer, first);
  const std::string changed = offer_operation_id(offers, "r2", std::string(64, '2')).value();
  EXPECT_NE(changed, first);
  // The map now holds only the latest snapshot and its token, so the first offer is forgotten.
  EXPECT_EQ(offers.at("r2"), (Offer{std::string(64, '2'), changed}));
  // Going back to an earlier snapshot is a change too.
  EXPECT_NE(offer_operation_id(offers, "r2", std::string(64, '1')), first);
}

TEST(RandomToken, SixtyFourLowercaseHexDigitsNeverRepeated) {
  std::set<std::string> seen;
  // Sixty-four draws; set insertion fails on any repeat.
  for (int i = 0; i < 64; ++i) {
    auto token = random_token();
    ASSERT_TRUE(token);
    ASSERT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    EXPECT_TRUE(seen.insert(*token).second);
  }
}

TEST(Due, ASettledPeerIsDueForANewFactOrForAPushOfItsOwnThatCameLateEnough) {
  using std::chrono::milliseconds;
  // The peer table's next attempt is set 60 s after t0. The settled peer settled at change count
  // 7, and was last confirmed and attempted at t0.
  const Clock::time_point t0 = Clock::now();
  const Clock::time_point keepalive_due = t0 + milliseconds(60'000);
  const PeerProgress settled{.settled_at = 7, .last_confirmed = t0, .last_attempt = t0};
  PeerProgress unsettled = settled;
  unsettled.settled_at.reset();
  struct Case {
    const char* name;
    PeerProgress progress;
    Clock::time_point now;
    std::uint64_t changes;
    std::optional<Clock::time_point> pushed;
    bool due;
  };
  const auto at = [&](int ms) { return t0 + milliseconds(ms); };
  // A change to 8 becomes due at t0+1000, one interval after the last attempt. With prompt_gap
  // 2000, a push at 1999 is not due but one at 2000 is. A push before our confirmation prompts
  // nothing. An unsettled peer waits for its schedule, even with changes pending or a late push.
  const std::vector<Case> cases = {
      {"quiet", settled, at(59'999), 7, std::nullopt, false},
      {"the keepalive", settled, at(60'000), 7, std::nullopt, true},
      {"a change within the interval", settled, at(999), 8, std::nullopt, false},
      {"a change after the interval", settled, at(1000), 8, std::nullopt, true},
      {"its push answering ours", settled, at(1999), 7, at(1999), false},
      {"its push two intervals on", settled, at(2000), 7, at(2000), true},
      {"its push before our confirmation", settled, at(5000), 7, at(-40'000), false},
      {"unsettled: its schedule", unsettled, at(59'999), 8, at(30'000), false},
      {"unsettled: scheduled", unsettled, at(60'000), 7, std::nullopt, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_due(c.progress, c.now, keepalive_due, c.changes, c.pushed, 1000, 60'000), c.due)
        << c.name;
  }
}

TEST(Due, APromptComesAfterTwoIntervalsOrHalfTheKeepaliveIfShorter) {
  // Two intervals against half the keepalive: 2000 vs 30000 gives 2000, 2000 vs 1500 gives 1500,
  // and 120000 vs 30000 gives 30000.
  EXPECT_EQ(prompt_gap(1000, 60'000), std::chrono::milliseconds(2000));
  EXPECT_EQ(prompt_gap(1000, 3000), std::chrono::milliseconds(1500));
  EXPECT_EQ(prompt_gap(60'000, 60'000), std::chrono::milliseconds(30'000));
}

TEST(LostFacts, AFreshConfirmationShorterThanWhatThePeerMustHoldShowsALoss) {
  struct Case {
    std::uint64_t held, sent, history_len;
    bool replayed, lost;
  };
  // Held 10 plus sent 5 means the peer must hold 15. So 14 shows a loss, while 40 does not (more
  // than expected). Ten held, none sent and zero confirmed is a loss. A replayed 3 shows nothing.
  const Case cases[] = {
      {10, 5, 15, false, false}, {10, 5, 40, false, false}, {10, 5, 14, false, true},
      {10, 0, 0, false, true},   {0, 0, 0, false, false},   {10, 5, 3, true, false},
  };
  for (const Case& c : cases) {
    const net::ImportResult result{
        {"network:x", std::string(64, 'e')}, 0, c.history_len, c.replayed};
    EXPECT_EQ(lost_facts(c.held, c.sent, result), c.lost)
        << c.held << " " << c.sent << " " << c.history_len << " " << c.replayed;
  }
}

}  // namespace
}  // namespace corvane_manager_resident_lab
