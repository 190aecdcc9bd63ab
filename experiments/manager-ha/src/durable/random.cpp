/*
 * Fills 16 bytes from "/dev/urandom" and returns them as lowercase hex. A read interrupted by a
 * signal is retried, and a short read continues from where it stopped until the buffer is full. A
 * failure to open or read becomes io_error with errno. UniqueFd closes the descriptor on every
 * return.
 */
#include "durable/random.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "digest.h"
#include "unique_fd.h"

namespace corvane_manager_ha_lab::durable {

[[nodiscard]] std::expected<std::string, DurableError> random_hex_16() {
  const UniqueFd source(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!source.valid()) return std::unexpected(io_error(errno));
  std::array<char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(source.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    // A read returning 0 means end of file before 16 bytes arrived, which leaves no errno to
    // report.
    if (n == 0) return std::unexpected(DurableError::storage("failed to fill whole buffer"));
    filled += static_cast<std::size_t>(n);
  }
  // Each of the 16 bytes becomes two hex digits.
  return lower_hex(std::string_view(bytes.data(), bytes.size()));
}

}  // namespace corvane_manager_ha_lab::durable
