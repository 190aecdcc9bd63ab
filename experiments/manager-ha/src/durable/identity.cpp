/*
 * Checks that a replica's local configuration is usable, and writes or checks the one identity row
 * that binds a store to that replica and topology. validate_local_configuration turns any
 * configuration or replica error into a Storage error with one message prefix. insert_identity
 * writes the row when a store is created, and verify_identity later compares it with the expected
 * values. Both strings are compared exactly, so callers must produce the topology JSON the same
 * way both times.
 */
#include "durable/identity.h"

#include "replica.h"

namespace corvane_manager_ha_lab::durable {

[[nodiscard]] std::expected<Topology, DurableError> validate_local_configuration(
    const Configuration& configuration, const std::string& replica_id) {
  // Every failure here is reported as Storage, never Refused, with the reason appended to one
  // fixed prefix.
  const auto invalid = [](const std::string& reason) {
    return std::unexpected(DurableError::storage("invalid local configuration: " + reason));
  };
  auto topology = configuration.topology();
  if (!topology) return invalid(topology.error());
  // The replica is built only to prove that `replica_id` names one of the topology's replicas; the
  // result is then discarded.
  if (auto replica = topology->instantiate(replica_id); !replica) return invalid(replica.error());
  return std::move(*topology);
}

[[nodiscard]] std::expected<void, DurableError> insert_identity(Connection& connection,
                                                                std::string_view replica_id,
                                                                std::string_view topology_json) {
  return insert_one_row(connection,
                        IdentityRow{.replica_id = std::string(replica_id),
                                    .topology_json = std::string(topology_json)},
                        "identity");
}

[[nodiscard]] std::expected<void, DurableError> verify_identity(Connection& connection,
                                                                std::string_view replica_id,
                                                                std::string_view topology_json) {
  // The key can only be 1, so this filter selects the one possible row; the result is an error, an
  // empty optional or the row.
  auto stored = find_row<IdentityRow>(connection, "WHERE singleton=1");
  if (!stored) return std::unexpected(stored.error());
  // A store with no identity row is a storage error, not a mismatch.
  if (!*stored) return std::unexpected(DurableError::storage("query returned no rows"));
  if ((*stored)->replica_id != replica_id || (*stored)->topology_json != topology_json) {
    return std::unexpected(DurableError::refused(RefusalReason::IdentityMismatch));
  }
  return {};
}

}  // namespace corvane_manager_ha_lab::durable
