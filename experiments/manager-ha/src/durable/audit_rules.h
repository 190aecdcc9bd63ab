// The rules one exchange audit record must satisfy on its own before it is
// stored, and whenever the store re-verifies it: well-formed fields, outcome
// and error fields that agree, byte accounting that fits the record's
// direction and phase, an outcome its phase allows, and, for an accepted
// outbound completion, the remote receipt the peer's store must have written.
//
// Rules run in a fixed order and the first failure is returned, as an
// InvalidAudit error carrying exactly that rule's message. Malformed tokens
// and digests read "refused: invalid_request". What a phase or an outcome
// allows is asked of the audit policy (audit_policy.h).
//
// Pure functions; safe from any thread.
#ifndef CORVANE_MANAGER_HA_DURABLE_AUDIT_RULES_H
#define CORVANE_MANAGER_HA_DURABLE_AUDIT_RULES_H

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "durable/audit_record.h"
#include "durable/error.h"

namespace corvane_manager_ha_lab::durable {

// The largest body a frame's 4-byte length prefix can announce.
inline constexpr std::uint64_t MAX_ANNOUNCED_BODY_BYTES = 4294967295;

// The single-record rules, in order.
[[nodiscard]] std::expected<void, DurableError> validate_audit(const ExchangeAuditEvent& event);

// An accepted outbound completion must name the receipt that an
// authenticated import of its wire operation, sent by `local_replica_id` to
// `logical_manager_id`, leaves in the peer's store. Other records pass.
[[nodiscard]] std::expected<void, DurableError> validate_audit_identity(
    std::string_view logical_manager_id, std::string_view local_replica_id,
    const ExchangeAuditEvent& event);

// The accounting of one frame transfer: `frame_bytes` actually moved, the
// size its prefix announced and the digest of its body, when known. With
// `complete` the whole frame must have moved and its digest be known.
// `label` names the transfer in the message ("outbound request").
[[nodiscard]] std::expected<void, DurableError> validate_transfer(
    std::string_view label, std::uint64_t frame_bytes, std::optional<std::uint64_t> announced,
    const std::optional<std::string>& sha256, bool complete);

// The byte accounting of the record's direction and phase.
[[nodiscard]] std::expected<void, DurableError> validate_audit_byte_semantics(
    const ExchangeAuditEvent& event);

// The outcomes a phase allows and the receipt references it needs.
[[nodiscard]] std::expected<void, DurableError> validate_audit_phase_semantics(
    const ExchangeAuditEvent& event);

}  // namespace corvane_manager_ha_lab::durable

#endif
