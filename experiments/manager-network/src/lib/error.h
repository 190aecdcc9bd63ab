// The error of every peer-network operation: what kind of failure, who
// decided it, and a human-readable detail. Its text form is the detail alone.
//
// Plain value; safe to copy and share between threads.
#ifndef CORVANE_MANAGER_NETWORK_ERROR_H
#define CORVANE_MANAGER_NETWORK_ERROR_H

#include <array>
#include <string>
#include <string_view>

#include "durable/error.h"
#include "json_enum.h"

namespace corvane_manager_network_lab {

// The store's enumeration, so that a diagnostic reply's category and the
// audit record of the attempt are one value. Written as "unavailable",
// "refused" or "malformed".
using ErrorCategory = corvane_manager_ha_lab::durable::AuditErrorCategory;

// Who decided a failure; written as the outcome the status document reports
// for a failed exchange.
enum class ErrorSource { Local, UnauthenticatedRemoteDiagnostic, AuthenticatedRemoteRefusal };

struct Error {
  ErrorCategory category = ErrorCategory::Unavailable;
  ErrorSource source = ErrorSource::Local;
  std::string detail;

  // An operating-system or socket failure: the system's description and
  // " (os error N)".
  static Error os(int code);
  // A JSON reader or writer failure, with the reader's message.
  static Error json(std::string message);
  static Error refused(std::string detail);
  static Error malformed(std::string detail);
  // A store failure as it enters the network code: its own text as the
  // detail, and a category by its kind.
  static Error durable(const corvane_manager_ha_lab::durable::DurableError& error);

  const std::string& text() const { return detail; }

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace corvane_manager_network_lab

namespace corvane_manager_ha_lab::json {

template <>
struct Enum<corvane_manager_network_lab::ErrorSource> {
  using S = corvane_manager_network_lab::ErrorSource;
  static constexpr std::string_view name = "ErrorSource";
  static constexpr std::array entries = std::to_array<EnumEntry<S>>({
      {S::Local, "local_exchange_failure"},
      {S::UnauthenticatedRemoteDiagnostic, "unauthenticated_remote_diagnostic"},
      {S::AuthenticatedRemoteRefusal, "authenticated_remote_refusal"},
  });
};

}  // namespace corvane_manager_ha_lab::json

#endif
