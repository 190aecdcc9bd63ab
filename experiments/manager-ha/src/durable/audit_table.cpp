#include "durable/audit_table.h"

#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvane_manager_ha_lab::durable {

namespace {

using Fields = std::remove_cvref_t<decltype(json::Record<ExchangeAuditEvent>::fields)>;
constexpr std::size_t MEMBER_COUNT = std::tuple_size_v<Fields>;
static_assert(MEMBER_COUNT == std::tuple_size_v<decltype(AuditRow::members)>);

template <std::size_t I>
using MemberType = std::remove_cvref_t<decltype(std::declval<ExchangeAuditEvent&>().*
                                                (std::get<I>(Fields{}).member))>;

template <class M>
struct Stored {
  // Texts and enumeration texts are TEXT; counts and the flag INTEGER.
  using type = std::conditional_t<std::is_same_v<M, std::string> || json::HasEnum<M>, std::string,
                                  std::int64_t>;
};
template <class M>
struct Stored<std::optional<M>> {
  using type = std::optional<typename Stored<M>::type>;
};

template <class M>
std::expected<typename Stored<M>::type, DurableError> read_column(const Statement& row,
                                                                  int column) {
  using S = typename Stored<M>::type;
  if constexpr (std::is_same_v<S, std::string>) return row.text(column);
  if constexpr (std::is_same_v<S, std::optional<std::string>>) return row.optional_text(column);
  if constexpr (std::is_same_v<S, std::int64_t>) return row.integer(column);
  if constexpr (std::is_same_v<S, std::optional<std::int64_t>>) return row.optional_integer(column);
}

template <class M>
std::expected<M, DurableError> convert(const typename Stored<M>::type& stored) {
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

}  // namespace

std::expected<AuditRow, DurableError> read_audit_row(const Statement& row) {
  AuditRow out;
  std::optional<DurableError> error;
  auto read_member = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    if (error) return;
    auto value = read_column<MemberType<I>>(row, static_cast<int>(I));
    if (!value) {
      error = value.error();
      return;
    }
    out.members[I] = std::move(*value);
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (read_member(std::integral_constant<std::size_t, I>{}), ...);
  }
  (std::make_index_sequence<MEMBER_COUNT>{});
  if (error) return std::unexpected(*error);
  auto record_json = row.text(MEMBER_COUNT);
  if (!record_json) return std::unexpected(record_json.error());
  auto sha256 = row.text(MEMBER_COUNT + 1);
  if (!sha256) return std::unexpected(sha256.error());
  out.record_json = std::move(*record_json);
  out.sha256 = std::move(*sha256);
  return out;
}

std::expected<ExchangeAuditEvent, DurableError> audit_record_of(const AuditRow& row) {
  ExchangeAuditEvent event;
  std::optional<DurableError> error;
  auto convert_member = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    if (error) return;
    using M = MemberType<I>;
    const auto* stored = std::get_if<typename Stored<M>::type>(&row.members[I]);
    if (stored == nullptr) {
      error = DurableError::corrupt("stored audit column has the wrong type");
      return;
    }
    auto value = convert<M>(*stored);
    if (!value) {
      error = value.error();
      return;
    }
    event.*(std::get<I>(json::Record<ExchangeAuditEvent>::fields).member) = std::move(*value);
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (convert_member(std::integral_constant<std::size_t, I>{}), ...);
  }
  (std::make_index_sequence<MEMBER_COUNT>{});
  if (error) return std::unexpected(*error);
  return event;
}

std::expected<Statement, DurableError> select_audit_rows(Connection& connection) {
  return connection.prepare(select_sql<StoredAudit>("ORDER BY audit_event_id"));
}

std::expected<std::int64_t, DurableError> insert_audit_row(Connection& connection,
                                                           const ExchangeAuditEvent& event,
                                                           std::string_view record_json,
                                                           std::string_view sha256) {
  return insert_row(connection, StoredAudit{event, std::string(record_json), std::string(sha256)});
}

}  // namespace corvane_manager_ha_lab::durable
