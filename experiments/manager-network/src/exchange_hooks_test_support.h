// Exchange hooks for tests: an audit write that fails at one phase, an
// import whose audit record meets a conflicting one another writer planted
// first, and signed replies lost after their decision.
//
// Header-only (every .cpp here belongs to the library). Test use only; each
// is used by the thread of the node given it.
#ifndef CORVANE_MANAGER_NETWORK_EXCHANGE_HOOKS_TEST_SUPPORT_H
#define CORVANE_MANAGER_NETWORK_EXCHANGE_HOOKS_TEST_SUPPORT_H

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "audit_event.h"
#include "durable/audit_record.h"
#include "durable/error.h"
#include "durable/store.h"
#include "exchange_hooks.h"
#include "lib/error.h"
#include "preauth_nonce.h"

namespace corvane_manager_network_lab::testing_support {

// Fails the next audit write of one phase, once, as a failing store would.
class FailingAudit final : public ExchangeHooks {
 public:
  // Arms the failure for the next write of `phase`, replacing any armed
  // before.
  void fail_next(corvane_manager_ha_lab::durable::AuditPhase phase) { phase_ = phase; }

  // Whether the armed failure has yet to happen.
  bool armed() const { return phase_.has_value(); }

  [[nodiscard]] std::expected<void, corvane_manager_ha_lab::durable::DurableError> before_audit(
      const corvane_manager_ha_lab::durable::ExchangeAuditEvent& event) override {
    if (phase_ != event.phase) return {};
    phase_.reset();
    return std::unexpected(
        corvane_manager_ha_lab::durable::DurableError::storage("injected network audit failure"));
  }

 private:
  std::optional<corvane_manager_ha_lab::durable::AuditPhase> phase_;
};

// Makes the next import fail inside the store: just before the import's
// record is written, `writer` (another store on the node's file) records a
// fresh pre-authentication attempt that already holds that record's
// identity with other content, ended by a close. The store then refuses the
// import's record and rolls the import back.
class ConflictingImportRecord final : public ExchangeHooks {
 public:
  explicit ConflictingImportRecord(corvane_manager_ha_lab::durable::Store writer)
      : writer_(std::move(writer)) {}

  bool planted() const { return planted_; }

  [[nodiscard]] std::expected<void, corvane_manager_ha_lab::durable::DurableError> before_audit(
      const corvane_manager_ha_lab::durable::ExchangeAuditEvent& event) override {
    using corvane_manager_ha_lab::durable::AuditOutcome;
    using corvane_manager_ha_lab::durable::AuditPhase;
    if (planted_ || event.phase != AuditPhase::InboundImportCommitted) return {};
    planted_ = true;
    const std::string nonce = new_preauth_nonce();
    auto attempt_id = writer_.new_attempt_id(nonce);
    if (!attempt_id) return std::unexpected(attempt_id.error());
    auto observed = audit_event(*attempt_id, nonce, AuditPhase::InboundRequestObserved,
                                std::nullopt, std::nullopt, std::nullopt, AuditOutcome::Malformed);
    observed.audit_event_id = event.audit_event_id;
    if (auto ok = writer_.record_exchange_audit(observed); !ok) return std::unexpected(ok.error());
    const auto closed =
        audit_event(*attempt_id, nonce, AuditPhase::InboundConnectionClosed, std::nullopt,
                    std::nullopt, std::nullopt, AuditOutcome::Malformed);
    if (auto ok = writer_.record_exchange_audit(closed); !ok) return std::unexpected(ok.error());
    return {};
  }

 private:
  corvane_manager_ha_lab::durable::Store writer_;
  bool planted_ = false;
};

// Loses every signed reply after the durable decision it reports: the
// requester sees the connection close without a reply.
class LostReply final : public ExchangeHooks {
 public:
  [[nodiscard]] std::expected<void, Error> before_reply() override {
    return std::unexpected(Error{ErrorCategory::Unavailable, ErrorSource::Local,
                                 "test reply loss after durable decision"});
  }
};

}  // namespace corvane_manager_network_lab::testing_support

#endif
