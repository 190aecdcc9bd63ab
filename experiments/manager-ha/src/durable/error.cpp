/*
 * Turns a DurableError into its refusal reason or its printable text, and builds Storage or
 * Corrupt errors from SQLite handles and result codes, JSON errors and errno values, each keeping
 * the foreign message as its text.
 */
#include "durable/error.h"

#include <sqlite3.h>

#include "os_error.h"

namespace corvane_manager_ha_lab::durable {

namespace {

// Merges the lambdas passed to it into one visitor whose call operator overloads all of theirs.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction from aggregate initializers.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::optional<RefusalReason> DurableError::refusal() const {
  if (const auto* refused = std::get_if<Refused>(&variant_)) return refused->reason;
  return std::nullopt;
}

std::string DurableError::text() const {
  // std::visit needs a lambda for each of the four alternatives, so adding an alternative fails to
  // compile here until it gets its text.
  return std::visit(
      Overloaded{
          [](const Refused& e) { return "refused: " + std::string(json::enum_text(e.reason)); },
          [](const Corrupt& e) { return "corrupt: " + e.text; },
          [](const Storage& e) { return "storage: " + e.text; },
          [](const InvalidAudit& e) { return "invalid_audit: " + e.text; },
      },
      variant_);
}

DurableError corrupt_model(std::string_view text) {
  return DurableError::corrupt("stored model state is invalid: " + std::string(text));
}

DurableError sqlite_error(sqlite3* db) {
  // sqlite3_errmsg copes with a null handle (out of memory while opening).
  return DurableError::storage(sqlite3_errmsg(db));
}

DurableError sqlite_error_code(int result_code) {
  return DurableError::storage(sqlite3_errstr(result_code));
}

DurableError json_error(const json::Error& error) { return DurableError::storage(error.text()); }

DurableError io_error(int errno_value) { return DurableError::storage(os_error_text(errno_value)); }

}  // namespace corvane_manager_ha_lab::durable
