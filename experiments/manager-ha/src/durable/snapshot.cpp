#include "durable/snapshot.h"

#include <algorithm>

namespace corvane_manager_ha_lab::durable {

namespace {

std::unexpected<DurableError> policy_violation() {
  return std::unexpected(DurableError::refused(RefusalReason::PolicyViolation));
}

}  // namespace

Snapshot export_snapshot(const Configuration& configuration, const Replica& local) {
  Snapshot snapshot{.configuration = configuration, .replica_id = local.replica_id, .facts = {}};
  snapshot.facts.reserve(local.facts.size());
  for (const auto& [id, fact] : local.facts) snapshot.facts.push_back(fact);
  return snapshot;
}

Snapshot export_snapshot_beyond(const Configuration& configuration, const Replica& local,
                                const OriginMarks& marks) {
  Snapshot snapshot{.configuration = configuration, .replica_id = local.replica_id, .facts = {}};
  for (const auto& [origin, declared] : local.topology.replicas) {
    const auto mark = marks.find(origin);
    const std::uint64_t first = mark == marks.end() ? 1 : mark->second + 1;
    if (first == 0) continue;  // the mark is the last sequence there is
    for (auto held = local.facts.lower_bound(event_id(origin, first));
         held != local.facts.end() && held->second.origin_replica_id == origin; ++held) {
      snapshot.facts.push_back(held->second);
    }
  }
  // Origins in the order of their names are not their identities' order
  // ("r10:" sorts before "r1:").
  std::ranges::sort(snapshot.facts, {}, &Fact::event_id);
  return snapshot;
}

[[nodiscard]] std::expected<Replica, DurableError> restore_snapshot(const Topology& topology,
                                                                    const Snapshot& snapshot) {
  // Both topologies are normalized maps, so a configuration that lists the
  // same replicas and grants in another order compares equal here.
  auto declared = snapshot.configuration.topology();
  if (!declared || *declared != topology) return policy_violation();
  auto restored = topology.instantiate(snapshot.replica_id);
  if (!restored) return policy_violation();
  for (const Fact& fact : snapshot.facts) {
    if (!restored->ingest(fact)) return policy_violation();
  }
  return std::move(*restored);
}

}  // namespace corvane_manager_ha_lab::durable
