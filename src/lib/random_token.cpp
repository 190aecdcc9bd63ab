/*
 * Fills 32 bytes from getrandom and hex-encodes them. Reads interrupted by a signal are retried,
 * and short reads continue where they stopped. Any other error, or a read that returns no bytes,
 * yields RANDOMNESS_UNAVAILABLE.
 */
#include "lib/random_token.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "sha256.h"

namespace corvane_manager_resident_lab {

[[nodiscard]] std::expected<std::string, std::string> random_token() {
  std::array<std::uint8_t, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string(RANDOMNESS_UNAVAILABLE));
    filled += static_cast<std::size_t>(n);
  }
  return corvane_manager_network_lab::hex(bytes);
}

}  // namespace corvane_manager_resident_lab
