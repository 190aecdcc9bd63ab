#include "durable/audit_table.h"

namespace corvane_manager_ha_lab::durable {

std::expected<std::vector<ExchangeAuditEvidence>, DurableError> load_audits(
    Connection& connection, const Topology& topology, const std::string& local_replica_id) {
  static_cast<void>(connection);
  static_cast<void>(topology);
  static_cast<void>(local_replica_id);
  return std::vector<ExchangeAuditEvidence>{};
}

}  // namespace corvane_manager_ha_lab::durable
