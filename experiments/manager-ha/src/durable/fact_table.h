// The facts table: its row, storing a fact the replica just made or took in,
// and walking the stored rows.
//
// A fact row is written once, inside the transaction that produced the fact,
// and never changed: its canonical JSON and the digest of that JSON, under
// the fact's event identifier. Reading trusts none of it; `load` (load.h)
// proves every row before the fact model sees it.
//
// Stateless; runs on the caller's connection inside the caller's
// transaction.
#ifndef CORVANE_MANAGER_HA_DURABLE_FACT_TABLE_H
#define CORVANE_MANAGER_HA_DURABLE_FACT_TABLE_H

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "durable/connection.h"
#include "durable/error.h"
#include "durable/table_row.h"
#include "fact.h"

namespace corvane_manager_ha_lab::durable {

// One row of the facts table as stored.
struct FactRow {
  std::string event_id;
  std::string fact_json;
  std::string sha256;  // of fact_json

  friend bool operator==(const FactRow&, const FactRow&) = default;
};

template <>
struct TableRow<FactRow> {
  using T = FactRow;
  static constexpr std::string_view table = "facts";
  static constexpr auto columns =
      std::tuple{json::field("event_id", &T::event_id), json::field("fact_json", &T::fact_json),
                 json::field("sha256", &T::sha256)};
};

// Stores `fact` under `event_id`; Storage "fact insert did not affect
// exactly one row" if SQLite reports another count.
[[nodiscard]] std::expected<void, DurableError> insert_fact(Connection& connection,
                                                            std::string_view event_id,
                                                            const Fact& fact);

// Calls `visit` with every fact row in event_id order; stops at the first
// error, the visitor's own included.
[[nodiscard]] std::expected<void, DurableError> for_each_fact_row(
    Connection& connection,
    const std::function<std::expected<void, DurableError>(FactRow&&)>& visit);

}  // namespace corvane_manager_ha_lab::durable

#endif
