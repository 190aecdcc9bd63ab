// Socket input and output bounded by a deadline on the monotonic clock.
//
// Before every blocking call the socket's receive or send timeout is set to
// the time left until the deadline, so no call outlives the deadline by more
// than its own latency. The socket would read a zero timeout as "block
// forever", so a deadline reached exactly is refused rather than passed on.
// Interrupted calls are repeated, and sends never raise SIGPIPE: a send to a
// peer that has gone fails with the broken-pipe error instead.
//
// Stateless; a socket is used by one thread at a time.
#ifndef CORVANE_MANAGER_NETWORK_SOCKET_IO_H
#define CORVANE_MANAGER_NETWORK_SOCKET_IO_H

#include <sys/time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/socket_address.h"
#include "unique_fd.h"

namespace corvane_manager_network_lab {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

enum class SocketTimeout { Receive, Send };

// `left` as a socket timeout: whole microseconds, rounded down, but never
// below one microsecond. `left` must be positive.
timeval socket_timeout(Clock::duration left);

// Sets the receive or send timeout of `socket` to `left`. A zero `left`
// fails with "cannot set a 0 duration timeout" (Unavailable).
[[nodiscard]] std::expected<void, Error> set_timeout(int socket, SocketTimeout which,
                                                     Clock::duration left);

// One receive of at most `buffer.size()` bytes, bounded by `deadline`.
// Returns the count received; 0 means the peer shut down its sending side.
// A deadline already passed fails with `late` as the detail (Unavailable),
// an expired timeout with the system's would-block text.
[[nodiscard]] std::expected<std::size_t, Error> receive_before(int socket, std::span<char> buffer,
                                                               Deadline deadline,
                                                               std::string_view late);

// One send of at most `bytes.size()` bytes, bounded by `deadline`; returns
// the count the socket accepted. Failures as for `receive_before`.
[[nodiscard]] std::expected<std::size_t, Error> send_before(int socket, std::string_view bytes,
                                                            Deadline deadline,
                                                            std::string_view late);

// Receives until the peer shuts down its sending side, one `receive_before`
// into `buffer` at a time, and returns everything received. Fails as
// `receive_before` does, and with "more than <limit> bytes" (Malformed) as
// soon as more than `limit` bytes have arrived; whatever follows is left
// unread.
[[nodiscard]] std::expected<std::string, Error> receive_to_end_before(int socket,
                                                                      std::span<char> buffer,
                                                                      std::size_t limit,
                                                                      Deadline deadline,
                                                                      std::string_view late);

// Sends all of `bytes` before `deadline`, adding what the socket accepts to
// `sent` as it goes, so a failure leaves the count of what really went out.
// A send that takes no byte fails with "write zero" (Unavailable); other
// failures as for `send_before`.
[[nodiscard]] std::expected<void, Error> send_all_before(int socket, std::string_view bytes,
                                                         Deadline deadline, std::string_view late,
                                                         std::uint64_t& sent);

// Sends all of `bytes` without waiting: fails with the system's would-block
// error as soon as the socket takes no more at once. For an answer that is
// ready but missed its deadline by a moment.
[[nodiscard]] std::expected<void, Error> send_all_now(int socket, std::string_view bytes);

// Shuts down the sending side, then discards whatever still arrives until
// the peer ends its side, a receive fails, or the deadline. A socket closed
// with unread bytes makes the kernel reset the connection, and a peer that
// reads to end of stream would lose the answer it was sent.
void shut_down_and_drain(int socket, Deadline deadline);

// Connects to `address`, waiting at most `timeout` for the connection to be
// established. Returns the connected, blocking socket or the system error.
[[nodiscard]] std::expected<corvane_manager_ha_lab::durable::UniqueFd, Error> connect_within(
    const SocketAddress& address, std::chrono::milliseconds timeout);

}  // namespace corvane_manager_network_lab

#endif
