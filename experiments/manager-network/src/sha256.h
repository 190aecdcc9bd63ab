// The peer protocol's hashes: SHA-256 of frame and request bodies, and
// HMAC-SHA-256 for the authentication codes of signed messages, both written
// as lowercase hexadecimal.
//
// SHA-256 is the store's own digest (one hash for the whole system).
// Stateless; safe from any thread.
#ifndef CORVANE_MANAGER_NETWORK_SHA256_H
#define CORVANE_MANAGER_NETWORK_SHA256_H

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane_manager_network_lab {

using Sha256Bytes = std::array<std::uint8_t, 32>;

// The SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
std::string sha256(std::string_view bytes);

// Two lowercase hexadecimal digits per byte, in order, zero-padded.
std::string hex(std::span<const std::uint8_t, 32> bytes);

// HMAC-SHA-256 of `bytes` under `key` (a pair key is 32 bytes; any length
// is accepted).
Sha256Bytes hmac_sha256(std::span<const std::uint8_t> key, std::string_view bytes);

}  // namespace corvane_manager_network_lab

#endif
