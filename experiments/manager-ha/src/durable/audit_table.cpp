#include "durable/audit_table.h"

#include <tuple>
#include <type_traits>
#include <utility>

namespace corvane_manager_ha_lab::durable {

namespace {

constexpr auto& FIELDS = json::Record<ExchangeAuditEvent>::fields;
constexpr std::size_t MEMBER_COUNT = std::tuple_size_v<AuditColumns>;

template <std::size_t I>
using MemberType = std::remove_cvref_t<decltype(std::declval<ExchangeAuditEvent&>().*
                                                (std::get<I>(FIELDS).member))>;

template <class M>
[[nodiscard]] std::expected<M, DurableError> convert(
    const typename detail::AuditStorage<M>::Type& stored) {
  if constexpr (std::is_same_v<M, std::string>) {
    return stored;
  } else if constexpr (json::HasEnum<M>) {
    if (auto value = json::enum_from_text<M>(stored)) return *value;
    return std::unexpected(DurableError::corrupt("stored audit enum is invalid"));
  } else if constexpr (std::is_same_v<M, bool>) {
    if (stored != 0 && stored != 1) {
      return std::unexpected(DurableError::corrupt("stored audit replay flag is invalid"));
    }
    return stored == 1;
  } else if constexpr (std::is_same_v<M, std::uint64_t>) {
    if (stored < 0) {
      return std::unexpected(DurableError::corrupt("stored audit byte count is negative"));
    }
    return static_cast<std::uint64_t>(stored);
  } else {
    if (!stored) return M{};
    auto value = convert<typename M::value_type>(*stored);
    if (!value) return std::unexpected(value.error());
    return M{std::move(*value)};
  }
}

// Every column in its storage class, read in one pass so that a column of
// the wrong class is found before any member is converted.
template <std::size_t... I>
[[nodiscard]] std::expected<AuditRow, DurableError> read_columns(const Statement& row,
                                                                 std::index_sequence<I...>) {
  auto columns = row.columns<std::tuple_element_t<I, AuditColumns>..., std::string, std::string>();
  if (!columns) return std::unexpected(columns.error());
  return AuditRow{.members = {std::move(std::get<I>(*columns))...},
                  .record_json = std::move(std::get<MEMBER_COUNT>(*columns)),
                  .sha256 = std::move(std::get<MEMBER_COUNT + 1>(*columns))};
}

}  // namespace

[[nodiscard]] std::expected<AuditRow, DurableError> read_audit_row(const Statement& row) {
  return read_columns(row, std::make_index_sequence<MEMBER_COUNT>{});
}

[[nodiscard]] std::expected<ExchangeAuditEvent, DurableError> audit_record_of(const AuditRow& row) {
  ExchangeAuditEvent event;
  std::optional<DurableError> error;
  auto convert_member = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    if (error) return;
    auto value = convert<MemberType<I>>(std::get<I>(row.members));
    if (!value) {
      error = value.error();
      return;
    }
    event.*(std::get<I>(FIELDS).member) = std::move(*value);
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (convert_member(std::integral_constant<std::size_t, I>{}), ...);
  }
  (std::make_index_sequence<MEMBER_COUNT>{});
  if (error) return std::unexpected(*error);
  return event;
}

[[nodiscard]] std::expected<Statement, DurableError> select_audit_rows(Connection& connection) {
  return connection.prepare(select_sql<StoredAudit>("ORDER BY audit_event_id"));
}

[[nodiscard]] std::expected<std::optional<AuditRow>, DurableError> find_audit_row(
    Connection& connection, const std::string& audit_event_id) {
  auto statement = connection.prepare(select_sql<StoredAudit>("WHERE audit_event_id=?1"));
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, audit_event_id); !bound) {
    return std::unexpected(bound.error());
  }
  auto found = statement->step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  return read_audit_row(*statement);
}

std::expected<std::vector<ExchangeAuditEvidence>, DurableError> find_attempt_records(
    Connection& connection, const std::string& attempt_id) {
  auto statement =
      connection.prepare(select_sql<StoredAudit>("WHERE direction=?1 AND attempt_id=?2"));
  if (!statement) return std::unexpected(statement.error());
  std::vector<ExchangeAuditEvidence> records;
  for (const AuditDirection direction : {AuditDirection::Inbound, AuditDirection::Outbound}) {
    if (auto reset = statement->reset(); !reset) return std::unexpected(reset.error());
    if (auto bound = statement->bind_all(direction, attempt_id); !bound) {
      return std::unexpected(bound.error());
    }
    auto read =
        for_each_audit_row(*statement, [&](AuditRow row) -> std::expected<void, DurableError> {
          auto event = audit_record_of(row);
          if (!event) return std::unexpected(event.error());
          records.push_back(ExchangeAuditEvidence{std::move(*event), std::move(row.sha256)});
          return {};
        });
    if (!read) return std::unexpected(read.error());
  }
  return records;
}

[[nodiscard]] std::expected<void, DurableError> insert_audit_row(Connection& connection,
                                                                 const ExchangeAuditEvent& event,
                                                                 std::string_view record_json,
                                                                 std::string_view sha256) {
  return insert_one_row(connection,
                        StoredAudit{event, std::string(record_json), std::string(sha256)}, "audit");
}

}  // namespace corvane_manager_ha_lab::durable
