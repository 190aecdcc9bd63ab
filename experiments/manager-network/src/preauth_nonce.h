// Nonces for inbound attempts that have no usable request nonce of their
// own: "preauth:" and the SHA-256 of "<pid>:<counter>:<nanoseconds>" in 64
// lowercase hexadecimal digits. The store accepts exactly this form as a
// pre-authentication wire nonce.
//
// `NEXT_PREAUTH_NONCE` is a process-wide atomic shared by every serving
// thread; the nonces need only be unique, not ordered.
#ifndef CORVANE_MANAGER_NETWORK_PREAUTH_NONCE_H
#define CORVANE_MANAGER_NETWORK_PREAUTH_NONCE_H

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane_manager_network_lab {

inline constexpr std::string_view PREAUTH_NONCE_PREFIX = "preauth:";

// The next counter value of a pre-authentication nonce; the first is 1.
extern std::atomic<std::uint64_t> NEXT_PREAUTH_NONCE;

// The nonce made from a process ID, a counter value and a wall-clock time
// in nanoseconds since the Unix epoch.
std::string preauth_nonce(std::int64_t pid, std::uint64_t counter, std::uint64_t nanos);

// A fresh nonce: this process, the next counter value and the time now (0
// if the clock is before the epoch).
std::string new_preauth_nonce();

}  // namespace corvane_manager_network_lab

#endif
