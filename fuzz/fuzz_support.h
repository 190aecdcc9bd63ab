// What every fuzz target shares: the input as text, and the check that stops
// the run when a property of what was read does not hold.
//
// A broken property traps rather than returning, so that libFuzzer keeps the
// input as a crash and the sanitizers print where it happened.
//
// Stateless; each fuzzer runs single-threaded.
#ifndef CORVANE_FUZZ_SUPPORT_H
#define CORVANE_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane_fuzz {

inline std::string_view input_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Stops the run on a broken property.
inline void require(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace corvane_fuzz

#endif
