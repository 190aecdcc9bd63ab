/*
 * Tests HeldFacts as a set: facts added in any order, with repeats, gaps or sequence 0, are held
 * exactly when they were added and counted once. The tests also check that a contiguous run always
 * ends up as the same compact value. Finally they check how KnowledgeTable's missing, marks and
 * last_pushed answer before and after a peer learns facts, and after it is forgotten.
 */
#include "lib/peer_knowledge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace corvane_manager_resident_lab {
namespace {

using corvane_manager_ha_lab::Fact;

// Only the identity fields and the derived event_id are filled; nothing else in the fact matters
// to HeldFacts.
Fact fact(const std::string& origin, std::uint64_t sequence) {
  Fact f;
  f.origin_replica_id = origin;
  f.producer_sequence = sequence;
  f.event_id = corvane_manager_ha_lab::event_id(origin, sequence);
  return f;
}

TEST(HeldFacts, HoldsWhatWasAddedInAnyOrderOnceAndNeverSequenceZero) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> added;
    std::uint64_t count;
  };
  // Each expected count is the number of distinct nonzero sequences in `added`.
  const std::vector<Case> cases = {
      {"in order", {1, 2, 3, 4}, 4},
      {"backwards", {4, 3, 2, 1}, 4},
      {"a gap filled later", {1, 2, 5, 6, 3, 4}, 6},
      {"repeats", {1, 1, 3, 3, 2, 2}, 3},
      {"only above a gap", {7, 9}, 2},
      {"zero", {0, 1, 0}, 1},
  };
  for (const Case& c : cases) {
    HeldFacts held;
    for (const std::uint64_t sequence : c.added) held.add("r1", sequence);
    EXPECT_EQ(held.count(), c.count) << c.name;
    // Every sequence from 0 to 10 is checked against plain membership in `added`. The check also
    // confirms that adding under "r1" never makes anything held under "r2".
    for (std::uint64_t sequence = 0; sequence <= 10; ++sequence) {
      const bool added = sequence != 0 && std::ranges::find(c.added, sequence) != c.added.end();
      EXPECT_EQ(held.contains("r1", sequence), added) << c.name << " " << sequence;
      EXPECT_FALSE(held.contains("r2", sequence)) << c.name << " " << sequence;
    }
  }
}

TEST(HeldFacts, AContiguousRunIsOneMarkWhateverTheOrderItArrivedIn) {
  HeldFacts forwards;
  HeldFacts shuffled;
  for (std::uint64_t k = 1; k <= 1000; ++k) forwards.add("r1", k);
  // The even numbers 1000 down to 2 all wait above a mark of 0. Then 1 arrives and each odd add
  // absorbs the next even, so the mark ends at 1000 with nothing above, the same as the forward
  // run.
  for (std::uint64_t k = 1000; k >= 1; k -= 2) shuffled.add("r1", k);
  for (std::uint64_t k = 1; k <= 1000; k += 2) shuffled.add("r1", k);
  EXPECT_EQ(shuffled, forwards);
  // Sequence 2 alone leaves r2's mark at 0, but the origin still appears in marks().
  shuffled.add("r2", 2);
  EXPECT_EQ(shuffled.marks(), (std::map<std::string, std::uint64_t>{{"r1", 1000}, {"r2", 0}}));
}

TEST(KnowledgeTable, MissingIsWhatThePeerIsNotKnownToHoldUntilItIsForgotten) {
  KnowledgeTable table;
  const std::vector<Fact> history = {fact("r1", 1), fact("r1", 2), fact("r2", 1), fact("r3", 1)};
  auto missing = table.missing("p", history);
  EXPECT_EQ(missing.facts, history);
  EXPECT_EQ(missing.held, 0u);

  const auto now = std::chrono::steady_clock::now();
  table.learn("p", {fact("r1", 1), fact("r1", 2)});
  table.learn_pushed("p", {fact("r3", 1)}, now);
  missing = table.missing("p", history);
  EXPECT_EQ(missing.facts, (std::vector<Fact>{fact("r2", 1)}));
  EXPECT_EQ(table.marks("p"), (std::map<std::string, std::uint64_t>{{"r1", 2}, {"r3", 1}}));
  // The three held facts are r1:1, r1:2 and r3:1. Facts learned by a push count the same as facts
  // learned by confirmation.
  EXPECT_EQ(missing.held, 3u);
  EXPECT_EQ(table.last_pushed("p"), now);
  EXPECT_EQ(table.missing("q", history).facts, history);
  EXPECT_FALSE(table.last_pushed("q"));

  // forget clears what is held, so the whole history is missing again, but the time of the last
  // push is kept.
  table.forget("p");
  missing = table.missing("p", history);
  EXPECT_EQ(missing.facts, history);
  EXPECT_EQ(missing.held, 0u);
  EXPECT_EQ(table.last_pushed("p"), now);
}

}  // namespace
}  // namespace corvane_manager_resident_lab
