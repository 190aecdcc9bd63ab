/*
 * Routes a node's audit writes and its authenticated import through one store, calling the
 * optional hook before each write. `record` and `import` both call `before_audit` first, so a
 * failing hook stops the write before the store sees it.
 */
#include "exchange_trail.h"

namespace corvane_manager_network_lab {

namespace durable = corvane_manager_ha_lab::durable;

std::expected<std::string, Error> ExchangeTrail::new_attempt_id(std::string_view wire_nonce) const {
  auto attempt_id = store_.new_attempt_id(wire_nonce);
  if (!attempt_id) return std::unexpected(Error::durable(attempt_id.error()));
  return std::move(*attempt_id);
}

std::expected<void, Error> ExchangeTrail::record(const durable::ExchangeAuditEvent& event) {
  // A hook error is wrapped with `Error::durable`, just like a store error, so callers cannot tell
  // an injected failure from a real one.
  if (auto ok = before_audit(event); !ok) return std::unexpected(Error::durable(ok.error()));
  if (auto recorded = store_.record_exchange_audit(event); !recorded) {
    return std::unexpected(Error::durable(recorded.error()));
  }
  return {};
}

std::expected<std::pair<durable::Executed, durable::ExchangeAuditEvidence>, durable::DurableError>
ExchangeTrail::import(std::string_view wire_operation_id, const durable::Snapshot& snapshot,
                      const durable::ExchangeAuditEvent& event) {
  // Unlike `record`, the import returns the store's `DurableError` without wrapping it, and the
  // hook receives the import's audit event before the transaction begins.
  if (auto ok = before_audit(event); !ok) return std::unexpected(ok.error());
  return store_.execute_authenticated_import(wire_operation_id, snapshot, event);
}

std::expected<void, durable::DurableError> ExchangeTrail::before_audit(
    const durable::ExchangeAuditEvent& event) {
  // A node opened without hooks has a null pointer here, and every write then goes straight to the
  // store.
  if (hooks_ == nullptr) return {};
  return hooks_->before_audit(event);
}

}  // namespace corvane_manager_network_lab
