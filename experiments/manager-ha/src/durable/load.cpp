/*
 * Rebuilds the local replica from the stored fact rows. load instantiates the replica from the
 * topology, then for_each_fact_row passes each row to read_fact_row, which checks the row's
 * digest, JSON and event id before the fact is ingested. The first failing row stops the walk, and
 * its error is returned in place of the replica.
 */
#include "durable/load.h"

#include "digest.h"
#include "durable/fact_table.h"
#include "fact.h"

namespace corvane_manager_ha_lab::durable {

namespace {

// The fact held by one row, once its bytes are proven to be what the store
// wrote for it.
[[nodiscard]] std::expected<Fact, DurableError> read_fact_row(const FactRow& row) {
  // The digest is checked first, so JSON is only parsed from bytes proven to be what was written;
  // a wrong digest reports as a hash mismatch even when the JSON is also bad.
  if (digest(row.fact_json) != row.sha256) {
    return std::unexpected(DurableError::corrupt("stored fact hash mismatch"));
  }
  auto fact = json::from_json<Fact>(row.fact_json);
  if (!fact) return std::unexpected(DurableError::corrupt("stored fact JSON is invalid"));
  if (fact->event_id != row.event_id) {
    return std::unexpected(DurableError::corrupt("stored event identity mismatch"));
  }
  return std::move(*fact);
}

}  // namespace

[[nodiscard]] std::expected<Replica, DurableError> load(Connection& connection,
                                                        const Topology& topology,
                                                        const std::string& replica_id) {
  auto replica = topology.instantiate(replica_id);
  // An undeclared replica id is reported as corrupt model state, for example "corrupt: stored
  // model state is invalid: unknown replica".
  if (!replica) return std::unexpected(corrupt_model(replica.error()));

  auto loaded =
      for_each_fact_row(connection, [&](FactRow&& row) -> std::expected<void, DurableError> {
        auto fact = read_fact_row(row);
        if (!fact) return std::unexpected(fact.error());
        // Each fact is ingested as soon as it passes its checks, so a refused fact ends the walk
        // with the replica partly built; that replica is then discarded.
        if (auto ingested = replica->ingest(std::move(*fact)); !ingested) {
          return std::unexpected(corrupt_model(ingested.error()));
        }
        return {};
      });
  if (!loaded) return std::unexpected(loaded.error());
  return std::move(*replica);
}

}  // namespace corvane_manager_ha_lab::durable
