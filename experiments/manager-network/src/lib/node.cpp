#include "lib/node.h"

#include "audit_event.h"
#include "preauth_nonce.h"

namespace corvane_manager_network_lab {

namespace durable = corvane_manager_ha_lab::durable;
using durable::AuditOutcome;
using durable::AuditPhase;

// Defined here, where the node is built, so that the configuration does not
// depend on the node it opens.
std::expected<Node, Error> ConfigurationFile::open() const {
  if (auto ok = validate(); !ok) return std::unexpected(ok.error());
  auto store = durable::Store::open(database_path, manager, replica_id);
  if (!store) return std::unexpected(Error::durable(store.error()));
  return Node(replica_id, manager, peers, std::move(*store));
}

namespace {

// Makes the import of `pending` fail inside the store: a fresh
// pre-authentication attempt that already holds `pending`'s identity with
// other content, ended by a close.
[[nodiscard]] std::expected<void, durable::DurableError> plant_conflicting_audit(
    durable::Store& store, const durable::ExchangeAuditEvent& pending) {
  const std::string nonce = new_preauth_nonce();
  auto attempt_id = store.new_attempt_id(nonce);
  if (!attempt_id) return std::unexpected(attempt_id.error());
  auto observed = audit_event(*attempt_id, nonce, AuditPhase::InboundRequestObserved, std::nullopt,
                              std::nullopt, std::nullopt, AuditOutcome::Malformed);
  observed.audit_event_id = pending.audit_event_id;
  if (auto ok = store.record_exchange_audit(observed); !ok) return std::unexpected(ok.error());
  const auto closed =
      audit_event(*attempt_id, nonce, AuditPhase::InboundConnectionClosed, std::nullopt,
                  std::nullopt, std::nullopt, AuditOutcome::Malformed);
  if (auto ok = store.record_exchange_audit(closed); !ok) return std::unexpected(ok.error());
  return {};
}

}  // namespace

std::expected<Peer, Error> Node::peer(std::string_view peer_replica_id) const {
  for (const Peer& candidate : peers) {
    if (candidate.replica_id == peer_replica_id) return candidate;
  }
  return std::unexpected(Error::refused("peer is not configured"));
}

std::expected<void, Error> Node::record_audit(const durable::ExchangeAuditEvent& event) {
  if (audit_fault_phase == event.phase) {
    audit_fault_phase.reset();
    return std::unexpected(
        Error::durable(durable::DurableError::storage("injected network audit failure")));
  }
  if (auto recorded = store.record_exchange_audit(event); !recorded) {
    return std::unexpected(Error::durable(recorded.error()));
  }
  return {};
}

std::expected<std::pair<durable::Executed, durable::ExchangeAuditEvidence>, durable::DurableError>
Node::execute_authenticated_import(const std::string& wire_operation_id,
                                   const durable::Snapshot& snapshot,
                                   const durable::ExchangeAuditEvent& event) {
  if (audit_fault_phase == AuditPhase::InboundImportCommitted) {
    audit_fault_phase.reset();
    if (auto planted = plant_conflicting_audit(store, event); !planted) {
      return std::unexpected(planted.error());
    }
  }
  return store.execute_authenticated_import(wire_operation_id, snapshot, event);
}

}  // namespace corvane_manager_network_lab
