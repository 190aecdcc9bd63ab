// The check of a snapshot that arrived from outside, as an import restores
// it under the local group.
//
// A snapshot that restores yields a replica holding every fact it carried.
// Admission does not depend on the order facts arrive in, and the state
// derived from the history is a function of the facts alone: the facts taken
// in reverse order restore the same replica and the same view.
//
// Pure; each fuzzer runs single-threaded.
#ifndef CORVANE_FUZZ_SNAPSHOT_CHECKS_H
#define CORVANE_FUZZ_SNAPSHOT_CHECKS_H

#include <algorithm>

#include "durable/snapshot.h"
#include "fixed_group.h"
#include "fuzz_support.h"
#include "materialize.h"

namespace corvane_fuzz {

inline void check_restore(const corvane_manager_ha_lab::durable::Snapshot& snapshot) {
  namespace durable = corvane_manager_ha_lab::durable;
  auto restored = durable::restore_snapshot(fixed_topology(), snapshot);
  if (!restored) return;
  require(restored->replica_id == snapshot.replica_id);
  for (const auto& fact : snapshot.facts) {
    const auto held = restored->facts.find(fact.event_id);
    require(held != restored->facts.end() && held->second == fact);
  }
  durable::Snapshot reversed = snapshot;
  std::reverse(reversed.facts.begin(), reversed.facts.end());
  auto again = durable::restore_snapshot(fixed_topology(), reversed);
  require(again.has_value() && *again == *restored);
  require(corvane_manager_ha_lab::materialize(again->facts) ==
          corvane_manager_ha_lab::materialize(restored->facts));
}

}  // namespace corvane_fuzz

#endif
