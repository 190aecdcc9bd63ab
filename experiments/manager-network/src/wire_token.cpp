/*
 * Checks the peer protocol's identifier rule and reports a failure as a malformed error that names
 * the field.
 */
#include "wire_token.h"

#include <algorithm>
#include <string>

namespace corvane_manager_network_lab {

namespace {

// The comparisons accept only the listed ASCII ranges, so any byte at or above 0x80 fails whether
// char is signed or not.
bool is_token_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         c == '-';
}

}  // namespace

// Empty and over-length text are refused before any byte is scanned.
bool is_wire_token(std::string_view text) {
  return !text.empty() && text.size() <= MAX_WIRE_TOKEN_BYTES &&
         std::ranges::all_of(text, is_token_byte);
}

[[nodiscard]] std::expected<void, Error> validate_wire_token(std::string_view label,
                                                             std::string_view text) {
  if (is_wire_token(text)) return {};
  // The message hard-codes 1-128, which must follow MAX_WIRE_TOKEN_BYTES if that bound changes.
  return std::unexpected(
      Error::malformed(std::string(label) + " must be 1-128 ASCII token characters"));
}

[[nodiscard]] std::expected<void, Error> validate_token(std::string_view text) {
  return validate_wire_token(OPERATION_ID_LABEL, text);
}

}  // namespace corvane_manager_network_lab
