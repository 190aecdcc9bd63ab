/*
 * Computes the audit digest, an event's identity and the two text-shape checks declared in the
 * record header; the digests come from the shared digest helpers, and the event identity depends
 * only on the attempt text and the phase's mixed-case name.
 */
#include "durable/audit_record.h"

#include <algorithm>

#include "digest.h"

namespace corvane_manager_ha_lab::durable {

namespace {

constexpr std::string_view AUDIT_DOMAIN = "corvane-manager-ha-exchange-audit/1";
constexpr std::string_view EVENT_ID_PREFIX = "audit-";

}  // namespace

std::string audit_digest(std::string_view record_json) {
  return domain_digest(AUDIT_DOMAIN, record_json);
}

std::string audit_event_id(std::string_view attempt_id, AuditPhase phase) {
  return std::string(EVENT_ID_PREFIX) +
         digest(std::string(attempt_id) + ":" + std::string(json::enum_name(phase)));
}

bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The part after the prefix must be exactly 64 lowercase hex characters, so a bare "preauth:" or
// an uppercase digest is refused.
bool is_preauth_nonce(std::string_view text) {
  return text.starts_with(PREAUTH_PREFIX) && is_hex_digest(text.substr(PREAUTH_PREFIX.size()));
}

}  // namespace corvane_manager_ha_lab::durable
