/*
 * Stores a fact as its canonical JSON plus that JSON's digest, and reads fact rows back in
 * event-id order, both through the generic row helpers on the caller's connection.
 */
#include "durable/fact_table.h"

#include <utility>

#include "digest.h"
#include "durable/canonical_json.h"

namespace corvane_manager_ha_lab::durable {

[[nodiscard]] std::expected<void, DurableError> insert_fact(Connection& connection,
                                                            std::string_view event_id,
                                                            const Fact& fact) {
  std::string fact_json = json(fact);
  // The digest covers the exact stored string, so a reader can recheck it from fact_json alone.
  std::string sha256 = digest(fact_json);
  return insert_one_row(connection,
                        FactRow{.event_id = std::string(event_id),
                                .fact_json = std::move(fact_json),
                                .sha256 = std::move(sha256)},
                        "fact");
}

[[nodiscard]] std::expected<void, DurableError> for_each_fact_row(
    Connection& connection,
    const std::function<std::expected<void, DurableError>(FactRow&&)>& visit) {
  // Sorting by event_id gives every walk the same row order.
  return for_each_row<FactRow>(connection, "ORDER BY event_id", visit);
}

}  // namespace corvane_manager_ha_lab::durable
