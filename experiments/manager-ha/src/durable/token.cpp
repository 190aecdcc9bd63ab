/*
 * Checks identifiers byte by byte against a fixed ASCII set and a 128-byte bound; validate_token
 * turns a failed check into a refusal for an invalid request, and validate_optional_token lets an
 * absent value through but checks a present one the same way.
 */
#include "durable/token.h"

#include <algorithm>

namespace corvane_manager_ha_lab::durable {

namespace {

// Explicit ASCII ranges keep the accepted set independent of the C locale, which std::isalnum
// would consult.
bool is_token_byte(char c, bool allow_slash) {
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || c == '-' || c == '.' || c == ':' || c == '_' || (allow_slash && c == '/');
}

}  // namespace

bool is_token(std::string_view text, bool allow_slash) {
  // Empty text fails, 128 bytes pass and 129 fail; validate_token always checks with `/`
  // disallowed.
  return !text.empty() && text.size() <= MAX_TOKEN_BYTES &&
         std::ranges::all_of(text, [&](char c) { return is_token_byte(c, allow_slash); });
}

[[nodiscard]] std::expected<void, DurableError> validate_token(std::string_view text) {
  if (!is_token(text)) return std::unexpected(DurableError::refused(RefusalReason::InvalidRequest));
  return {};
}

[[nodiscard]] std::expected<void, DurableError> validate_optional_token(
    const std::optional<std::string>& text) {
  if (!text) return {};
  return validate_token(*text);
}

}  // namespace corvane_manager_ha_lab::durable
