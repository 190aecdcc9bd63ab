/*
 * Tests the peer table's poisoning rules, the incoming peak counter and the start-up peer entries.
 */
#include "lib/shared.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace corvane_manager_resident_lab {
namespace {

PeerEntries one_peer() { return {{"r2", PeerEntry{PeerStatus{}, std::nullopt, Clock::now()}}}; }

TEST(PeerTable, AHolderThatUnwindsPoisonsItForEveryLaterHolder) {
  PeerTable table(one_peer());
  // The guard unwinds on another thread; the poison still reaches this thread's later locks.
  std::thread holder([&] {
    try {
      auto guard = table.lock();
      ASSERT_TRUE(guard);
      guard->entries().at("r2").status.failures = 1;
      throw std::runtime_error("half way through an update");
    } catch (const std::runtime_error&) {
    }
  });
  holder.join();
  // Locks twice to show that a failed lock does not clear the poison.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto later = table.lock();
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "status lock poisoned");
  }
}

TEST(PeerTable, OrdinaryReleasesAndGuardsTakenDuringUnwindingDoNotPoison) {
  PeerTable table(one_peer());
  {
    auto guard = table.lock();
    ASSERT_TRUE(guard);
    guard->entries().at("r2").status.failures = 2;
  }
  // A guard taken and released while an earlier exception unwinds (in a
  // destructor) saw a consistent table from start to end.
  struct LocksOnDestruction {
    PeerTable& table;
    // Taken while the exception is already in flight, so the in-flight count is the same at
    // construction and destruction and no poison follows.
    ~LocksOnDestruction() { EXPECT_TRUE(table.lock()); }
  };
  try {
    LocksOnDestruction probe{table};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  auto guard = table.lock();
  ASSERT_TRUE(guard);
  // The ordinary release earlier kept the write of 2.
  EXPECT_EQ(guard->entries().at("r2").status.failures, 2u);
}

TEST(Shared, PeakIncomingFollowsTheHighestActiveCount) {
  Shared shared({});
  shared.enter_incoming();
  shared.enter_incoming();
  // Drops the active count to 0, so the third entry reaches only 1, below the peak of 2.
  shared.active_incoming.fetch_sub(2);
  shared.enter_incoming();
  EXPECT_EQ(shared.active_incoming.load(), 1u);
  EXPECT_EQ(shared.peak_incoming.load(), 2u);
}

TEST(Shared, InitialEntriesHaveOneUnattemptedDuePeerEach) {
  namespace net = corvane_manager_network_lab;
  const auto now = Clock::now();
  // Given out of order; the map keys them in byte order, r2 before r3.
  const std::vector<net::Peer> peers = {{"r3", {}, "k3"}, {"r2", {}, "k2"}};
  const PeerEntries expected = {{"r2", PeerEntry{PeerStatus{}, std::nullopt, now}},
                                {"r3", PeerEntry{PeerStatus{}, std::nullopt, now}}};
  EXPECT_EQ(initial_peer_entries(peers, now), expected);
  EXPECT_EQ(PeerStatus{}.outcome, PeerOutcome::Unknown);
}

}  // namespace
}  // namespace corvane_manager_resident_lab
