// Operation identifiers and nonces of outbound exchanges: 32 bytes of the
// operating system's randomness as 64 lowercase hexadecimal digits, which
// pass both the daemon's and the peer protocol's identifier rules.
//
// Stateless; safe from any thread.
#ifndef CORVANE_MANAGERD_RANDOM_TOKEN_H
#define CORVANE_MANAGERD_RANDOM_TOKEN_H

#include <expected>
#include <string>

namespace corvane_manager_resident_lab {

inline constexpr const char* RANDOMNESS_UNAVAILABLE = "OS randomness unavailable";

// A fresh token, or RANDOMNESS_UNAVAILABLE when the system cannot supply
// the bytes.
[[nodiscard]] std::expected<std::string, std::string> random_token();

}  // namespace corvane_manager_resident_lab

#endif
