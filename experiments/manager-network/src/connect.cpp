/*
 * Repeats connection attempts, pausing between them, until one succeeds or the budget runs out,
 * and returns the last attempt's result.
 */
#include "connect.h"

#include <thread>

#include "socket_io.h"

namespace corvane_manager_network_lab {

[[nodiscard]] std::expected<corvane_manager_ha_lab::durable::UniqueFd, Error> connect(
    const SocketAddress& address) {
  const Deadline budget = Clock::now() + CONNECT_BUDGET;
  for (;;) {
    auto connected = connect_within(address, CONNECT_ATTEMPT_TIMEOUT);
    // The budget is checked only after an attempt, so the final attempt may run up to one attempt
    // timeout past it, and that attempt's own error is the one returned.
    if (connected || Clock::now() >= budget) return connected;
    std::this_thread::sleep_for(CONNECT_RETRY_PAUSE);
  }
}

}  // namespace corvane_manager_network_lab
