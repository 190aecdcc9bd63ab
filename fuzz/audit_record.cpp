// Feeds arbitrary bytes to the reader of a stored exchange audit record and
// runs the single-record rules on what it reads, as re-verifying a store
// does.
//
// A record reads back to itself from its canonical JSON, which the store
// demands to be the exact image of the row. The rules refuse only with an
// InvalidAudit error, and a record they accept has a well-formed attempt
// identity and names its phase's direction.
#include <variant>

#include "durable/audit_policy.h"
#include "durable/audit_record.h"
#include "durable/audit_rules.h"
#include "fuzz_support.h"
#include "json_support.h"

namespace {

using corvane_fuzz::require;
namespace durable = corvane_manager_ha_lab::durable;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto event =
      corvane_fuzz::read_checked<durable::ExchangeAuditEvent>(corvane_fuzz::input_text(data, size));
  if (!event) return 0;
  auto valid = durable::validate_audit(*event);
  if (!valid) {
    require(std::holds_alternative<durable::DurableError::InvalidAudit>(valid.error().variant()));
    return 0;
  }
  require(event->attempt_id.starts_with(durable::ATTEMPT_PREFIX));
  require(durable::is_hex_digest(
      std::string_view(event->attempt_id).substr(durable::ATTEMPT_PREFIX.size())));
  require(event->direction == durable::phase_direction(event->phase));
  return 0;
}
