#include "durable/audit_record.h"

#include <algorithm>

namespace corvane_manager_ha_lab::durable {

AuditDirection phase_direction(AuditPhase phase) {
  const bool outbound = phase == AuditPhase::OutboundRequestPrepared ||
                        phase == AuditPhase::OutboundExchangeCompleted;
  return outbound ? AuditDirection::Outbound : AuditDirection::Inbound;
}

bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool is_preauth_nonce(std::string_view text) {
  return text.starts_with(PREAUTH_PREFIX) && is_hex_digest(text.substr(PREAUTH_PREFIX.size()));
}

}  // namespace corvane_manager_ha_lab::durable
