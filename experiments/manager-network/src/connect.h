// Opening the outbound connection of an exchange: repeated attempts of
// CONNECT_ATTEMPT_TIMEOUT each, CONNECT_RETRY_PAUSE apart, until one
// succeeds or CONNECT_BUDGET has passed. A peer that refuses outright is
// retried every 20 ms for 2 s; one that does not answer costs 100 ms an
// attempt.
//
// Stateless; safe from any thread.
#ifndef CORVANE_MANAGER_NETWORK_CONNECT_H
#define CORVANE_MANAGER_NETWORK_CONNECT_H

#include <chrono>
#include <expected>

#include "lib/error.h"
#include "lib/socket_address.h"
#include "unique_fd.h"

namespace corvane_manager_network_lab {

inline constexpr std::chrono::seconds CONNECT_BUDGET{2};
inline constexpr std::chrono::milliseconds CONNECT_ATTEMPT_TIMEOUT{100};
inline constexpr std::chrono::milliseconds CONNECT_RETRY_PAUSE{20};

// The connected stream, or the error of the last attempt once the budget
// is spent.
[[nodiscard]] std::expected<corvane_manager_ha_lab::durable::UniqueFd, Error> connect(
    const SocketAddress& address);

}  // namespace corvane_manager_network_lab

#endif
