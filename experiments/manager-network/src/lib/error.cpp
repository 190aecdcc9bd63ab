/*
 * Builds the network `Error` values. Every factory here marks the source as Local and fixes a
 * category. The store-error factory picks the category from which kind of store error it holds,
 * and keeps the store's own text as the detail, so a store failure enters the network code
 * unchanged in wording.
 */
#include "lib/error.h"

#include <type_traits>
#include <variant>

#include "durable/error.h"
#include "os_error.h"

namespace corvane_manager_network_lab {

namespace durable = corvane_manager_ha_lab::durable;

// The detail is whatever the store library's `os_error_text` makes of `code`; no category but
// Unavailable is ever chosen here.
Error Error::os(int code) {
  return Error{ErrorCategory::Unavailable, ErrorSource::Local,
               corvane_manager_ha_lab::durable::os_error_text(code)};
}

// `json` and `malformed` build the same value: both give Malformed with the text as the detail.
Error Error::json(std::string message) {
  return Error{ErrorCategory::Malformed, ErrorSource::Local, std::move(message)};
}

Error Error::refused(std::string detail) {
  return Error{ErrorCategory::Refused, ErrorSource::Local, std::move(detail)};
}

Error Error::malformed(std::string detail) {
  return Error{ErrorCategory::Malformed, ErrorSource::Local, std::move(detail)};
}

Error Error::durable(const durable::DurableError& error) {
  const auto category = std::visit(
      [](const auto& variant) {
        using V = std::remove_cvref_t<decltype(variant)>;
        // Storage maps to Unavailable and InvalidAudit to Malformed; every other kind falls to the
        // final branch and maps to Refused.
        if constexpr (std::is_same_v<V, durable::DurableError::Storage>) {
          return ErrorCategory::Unavailable;
        } else if constexpr (std::is_same_v<V, durable::DurableError::InvalidAudit>) {
          return ErrorCategory::Malformed;
        } else {
          // Refusals and corruption alike: this store will not take part.
          return ErrorCategory::Refused;
        }
      },
      error.variant());
  return Error{category, ErrorSource::Local, error.text()};
}

}  // namespace corvane_manager_network_lab
