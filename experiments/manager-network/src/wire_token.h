// The peer protocol's identifier rule: 1 to 128 bytes, each an ASCII letter
// or digit, `_` or `-`. It is narrower than the store's token rule, so a
// replica identity with `.` or `:` passes the configuration but cannot be
// used on the wire.
//
// Stateless; safe from any thread.
#ifndef CORVANE_MANAGER_NETWORK_WIRE_TOKEN_H
#define CORVANE_MANAGER_NETWORK_WIRE_TOKEN_H

#include <cstddef>
#include <expected>
#include <string_view>

#include "lib/error.h"

namespace corvane_manager_network_lab {

inline constexpr std::size_t MAX_WIRE_TOKEN_BYTES = 128;

// The labels that name a field in a token failure.
inline constexpr std::string_view OPERATION_ID_LABEL = "operation ID";
inline constexpr std::string_view NONCE_LABEL = "nonce";
inline constexpr std::string_view SOURCE_REPLICA_ID_LABEL = "source replica ID";

bool is_wire_token(std::string_view text);

// Malformed with "<label> must be 1-128 ASCII token characters" unless
// `text` follows the rule.
[[nodiscard]] std::expected<void, Error> validate_wire_token(std::string_view label,
                                                             std::string_view text);

// The rule for an operation ID.
[[nodiscard]] std::expected<void, Error> validate_token(std::string_view text);

}  // namespace corvane_manager_network_lab

#endif
