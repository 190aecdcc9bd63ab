// Where one exchange of a node writes: the audit trail of the node's store,
// every event shown to the node's hooks before it is written, and the
// authenticated import, committed together with its own audit record.
// Serving (serving.cpp) and the outbound side (outbound.cpp) write through
// it and never through the store directly.
//
// Borrows the node's store and hooks for the length of one exchange; used
// by the node's thread only.
#ifndef CORVANE_MANAGER_NETWORK_EXCHANGE_TRAIL_H
#define CORVANE_MANAGER_NETWORK_EXCHANGE_TRAIL_H

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "durable/audit_record.h"
#include "durable/error.h"
#include "durable/executed.h"
#include "durable/snapshot.h"
#include "durable/store.h"
#include "exchange_hooks.h"
#include "lib/error.h"

namespace corvane_manager_network_lab {

class ExchangeTrail {
 public:
  // `hooks` may be null: a node opened without hooks.
  ExchangeTrail(corvane_manager_ha_lab::durable::Store& store, ExchangeHooks* hooks)
      : store_(store), hooks_(hooks) {}

  ExchangeTrail(const ExchangeTrail&) = delete;
  ExchangeTrail& operator=(const ExchangeTrail&) = delete;

  // A fresh identity for an attempt under `wire_nonce`.
  [[nodiscard]] std::expected<std::string, Error> new_attempt_id(std::string_view wire_nonce) const;

  // Writes one audit event (any phase but the committed import) in a store
  // transaction of its own.
  [[nodiscard]] std::expected<void, Error> record(
      const corvane_manager_ha_lab::durable::ExchangeAuditEvent& event);

  // Imports a peer's snapshot and writes `event`, its
  // `inbound_import_committed` record, in one store transaction: both are
  // committed or neither is.
  [[nodiscard]] std::expected<std::pair<corvane_manager_ha_lab::durable::Executed,
                                        corvane_manager_ha_lab::durable::ExchangeAuditEvidence>,
                              corvane_manager_ha_lab::durable::DurableError>
  import(std::string_view wire_operation_id,
         const corvane_manager_ha_lab::durable::Snapshot& snapshot,
         const corvane_manager_ha_lab::durable::ExchangeAuditEvent& event);

 private:
  [[nodiscard]] std::expected<void, corvane_manager_ha_lab::durable::DurableError> before_audit(
      const corvane_manager_ha_lab::durable::ExchangeAuditEvent& event);

  corvane_manager_ha_lab::durable::Store& store_;
  ExchangeHooks* hooks_;
};

}  // namespace corvane_manager_network_lab

#endif
