// The exchange_audit_events table: reading the stored audit records back.
//
// Rows are written once and never changed (the table's triggers refuse
// updates and deletes); their columns repeat the members of the record JSON
// under the same names, so the columns, the JSON and the digest can be held
// against each other.
//
// Stateless; runs on the caller's connection inside the caller's
// transaction.
#ifndef CORVANE_MANAGER_HA_DURABLE_AUDIT_TABLE_H
#define CORVANE_MANAGER_HA_DURABLE_AUDIT_TABLE_H

#include <expected>
#include <string>
#include <vector>

#include "durable/audit_record.h"
#include "durable/connection.h"
#include "durable/error.h"
#include "topology.h"

namespace corvane_manager_ha_lab::durable {

// Every stored record with its stored digest, in audit_event_id order.
std::expected<std::vector<ExchangeAuditEvidence>, DurableError> load_audits(
    Connection& connection, const Topology& topology, const std::string& local_replica_id);

}  // namespace corvane_manager_ha_lab::durable

#endif
