// The one error of every store and audit operation, its refusal reasons, the
// category of an exchange failure shared with the network's error, and
// the conversions that carry foreign errors (SQLite, the JSON layer, the
// operating system, integer narrowing) into it with their own messages.
//
// Plain values; safe to copy and to share read-only between threads.
#ifndef CORVANE_MANAGER_HA_DURABLE_ERROR_H
#define CORVANE_MANAGER_HA_DURABLE_ERROR_H

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "json_record.h"

struct sqlite3;

namespace corvane_manager_ha_lab::durable {

// Why a request or a store was refused. The order is fixed: the values are
// also written to audit rows as their texts.
enum class RefusalReason {
  InvalidRequest,
  PolicyViolation,
  OperationIdReused,
  UnsupportedSchema,
  IdentityMismatch,
  UnrecognizedStore,
  MissingStore,
  UnsafeStore,
  TransportUnavailable,
};

// The kind of an exchange failure, one enumeration for the error category
// of an audit record and the category of a network error, so that a
// diagnostic reply and the record of it name the same category: the
// exchange could not complete, it was refused, or a message or frame was
// malformed. The order is fixed; the texts are written to audit rows and
// diagnostic replies.
enum class AuditErrorCategory {
  Unavailable,
  Refused,
  Malformed,
};

class DurableError {
 public:
  // The request or the store was refused; nothing changed.
  struct Refused {
    RefusalReason reason;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  // Stored data contradicts itself.
  struct Corrupt {
    std::string text;
    friend bool operator==(const Corrupt&, const Corrupt&) = default;
  };
  // SQLite, I/O or serialization failed; the text is that failure's own message.
  struct Storage {
    std::string text;
    friend bool operator==(const Storage&, const Storage&) = default;
  };
  // An audit record broke the audit rules before it was stored.
  struct InvalidAudit {
    std::string text;
    friend bool operator==(const InvalidAudit&, const InvalidAudit&) = default;
  };

  using Variant = std::variant<Refused, Corrupt, Storage, InvalidAudit>;

  DurableError(Refused v) : variant_(std::move(v)) {}
  DurableError(Corrupt v) : variant_(std::move(v)) {}
  DurableError(Storage v) : variant_(std::move(v)) {}
  DurableError(InvalidAudit v) : variant_(std::move(v)) {}

  static DurableError refused(RefusalReason reason) { return Refused{reason}; }
  static DurableError corrupt(std::string text) { return Corrupt{std::move(text)}; }
  static DurableError storage(std::string text) { return Storage{std::move(text)}; }
  static DurableError invalid_audit(std::string text) { return InvalidAudit{std::move(text)}; }

  const Variant& variant() const { return variant_; }

  // The refusal reason when this is a refusal.
  std::optional<RefusalReason> refusal() const;
  bool is_refusal(RefusalReason reason) const { return refusal() == reason; }

  // "refused: <reason>", "corrupt: <text>", "storage: <text>" or
  // "invalid_audit: <text>": what callers print or pass on.
  std::string text() const;

  friend bool operator==(const DurableError&, const DurableError&) = default;

 private:
  Variant variant_;
};

// Corrupt "stored model state is invalid: <text>": the fact model refused
// history that the store itself wrote.
DurableError corrupt_model(std::string_view text);

// Storage errors from foreign failures, each keeping the failure's message.
DurableError sqlite_error(sqlite3* db);           // the connection's last message
DurableError sqlite_error_code(int result_code);  // when no connection is at hand
DurableError json_error(const json::Error& error);
DurableError io_error(int errno_value);

// `value` converted to `To`, or Storage when it does not fit (a count read
// from or written to SQLite's signed 64-bit integers, for example).
template <std::integral To, std::integral From>
[[nodiscard]] std::expected<To, DurableError> narrow(From value) {
  if (std::in_range<To>(value)) return static_cast<To>(value);
  std::string text = "integer " + std::to_string(value) + " does not fit in a";
  text += std::is_signed_v<To> ? " signed " : "n unsigned ";
  text += std::to_string(std::numeric_limits<To>::digits + (std::is_signed_v<To> ? 1 : 0));
  text += "-bit integer";
  return std::unexpected(DurableError::storage(std::move(text)));
}

}  // namespace corvane_manager_ha_lab::durable

namespace corvane_manager_ha_lab::json {

// A refusal reason is written and read as its snake_case text.
template <>
struct Enum<durable::RefusalReason> {
  using R = durable::RefusalReason;
  static constexpr std::string_view name = "RefusalReason";
  static constexpr std::array entries = std::to_array<EnumEntry<R>>({
      {R::InvalidRequest, "invalid_request"},
      {R::PolicyViolation, "policy_violation"},
      {R::OperationIdReused, "operation_id_reused"},
      {R::UnsupportedSchema, "unsupported_schema"},
      {R::IdentityMismatch, "identity_mismatch"},
      {R::UnrecognizedStore, "unrecognized_store"},
      {R::MissingStore, "missing_store"},
      {R::UnsafeStore, "unsafe_store"},
      {R::TransportUnavailable, "transport_unavailable"},
  });
};

template <>
struct Enum<durable::AuditErrorCategory> {
  using E = durable::AuditErrorCategory;
  static constexpr std::string_view name = "AuditErrorCategory";
  static constexpr std::array entries = std::to_array<EnumEntry<E>>({
      {E::Unavailable, "unavailable"},
      {E::Refused, "refused"},
      {E::Malformed, "malformed"},
  });
};

}  // namespace corvane_manager_ha_lab::json

#endif
