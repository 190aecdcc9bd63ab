// Verification of a whole store at the start of every transaction.
//
// The store trusts nothing it reads back: before a transaction changes
// anything it proves that the schema, every receipt, every fact, every audit
// record and every exchange attempt are still exactly what the store's own
// operations write. A store that fails is reported as corrupt (or as a
// storage error when SQLite itself fails) and is not written to. Checks run
// in a fixed order and stop at the first error.
//
// What verification rebuilt (the local replica and the audit records) is
// handed back, so the transaction that asked works on it instead of reading
// the store a second time; it describes the state inside the caller's
// transaction and is valid only there.
//
// Stateless; runs on the caller's connection inside the caller's
// transaction, so it sees the state that transaction then changes.
#ifndef CORVANE_MANAGER_HA_DURABLE_VERIFY_H
#define CORVANE_MANAGER_HA_DURABLE_VERIFY_H

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "durable/audit_record.h"
#include "durable/connection.h"
#include "durable/error.h"
#include "replica.h"
#include "topology.h"

namespace corvane_manager_ha_lab::durable {

// A store proven sound inside one transaction.
struct VerifiedStore {
  Replica local;                              // every stored fact, loaded
  std::vector<ExchangeAuditEvidence> audits;  // every audit record, in audit_event_id order
};

// The schema, then the receipts, then the facts, then the audit trail of
// the store of replica `replica_id` of `topology`.
[[nodiscard]] std::expected<VerifiedStore, DurableError> verify_all(Connection& connection,
                                                                    const Topology& topology,
                                                                    const std::string& replica_id);

// Every receipt: a known kind, a readable request that agrees with the
// row's kind, source and wire identifiers, the stored digest, and a readable
// response.
[[nodiscard]] std::expected<void, DurableError> verify_receipts(
    Connection& connection, std::string_view logical_manager_id);

}  // namespace corvane_manager_ha_lab::durable

#endif
