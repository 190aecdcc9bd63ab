/*
 * Bounds each socket receive, send and connect by a deadline on the steady clock. `receive_before`
 * and `send_before` recompute the time left before each attempt, refuse a deadline already passed,
 * set the socket's matching timeout to what remains and repeat on EINTR. `receive_to_end_before`,
 * `send_all_before` and `shut_down_and_drain` are loops over those two. `send_all_now` instead
 * sends without waiting and has no deadline. `connect_within` starts a non-blocking connect, waits
 * for it with poll until its own deadline, then puts the socket back into blocking mode for the
 * timeout-based calls.
 */
#include "socket_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <string>

namespace corvane_manager_network_lab {

namespace {

using corvane_manager_ha_lab::durable::UniqueFd;

// Reads errno when it is called, so it must come straight after the failing system call, before
// anything else can change errno.
std::unexpected<Error> system_failure() { return std::unexpected(Error::os(errno)); }

// The time left until `deadline`; zero when it is reached exactly, `late`
// once it has passed.
[[nodiscard]] std::expected<Clock::duration, Error> time_left(Deadline deadline,
                                                              std::string_view late) {
  // A left of exactly zero is returned as a value, not as `late`; `set_timeout` then refuses it
  // with "cannot set a 0 duration timeout".
  const Clock::duration left = deadline - Clock::now();
  if (left < Clock::duration::zero()) {
    return std::unexpected(
        Error{ErrorCategory::Unavailable, ErrorSource::Local, std::string(late)});
  }
  return left;
}

Error write_zero() { return Error{ErrorCategory::Unavailable, ErrorSource::Local, "write zero"}; }

[[nodiscard]] std::expected<void, Error> set_blocking(int socket, bool blocking) {
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0) return system_failure();
  // Only O_NONBLOCK is set or cleared; every other status flag keeps the value just read.
  const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  if (::fcntl(socket, F_SETFL, wanted) != 0) return system_failure();
  return {};
}

// Waits until a non-blocking connect on `socket` has finished or `deadline`
// has passed; the connect's own result decides.
[[nodiscard]] std::expected<void, Error> finish_connect(int socket, Deadline deadline) {
  for (;;) {
    // Rounding up turns, say, 0.4 ms left into a 1 ms poll. Rounding down would give a 0 ms poll
    // that returns at once and spins; the loop ends with ETIMEDOUT only when no time is left.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::unexpected(Error::os(ETIMEDOUT));
    pollfd waiting{socket, POLLOUT, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    // An interrupted poll goes back to the loop head, so the wait that follows uses the time that
    // still remains.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return system_failure();
    if (ready == 0) continue;  // the loop head reports the timeout
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR holds the outcome of the pending connect. A refused connection also wakes the poll,
    // and its error, such as ECONNREFUSED, is found here.
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return system_failure();
    if (error != 0) return std::unexpected(Error::os(error));
    return {};
  }
}

}  // namespace

timeval socket_timeout(Clock::duration left) {
  // For example, 1'500'000 µs gives tv_sec 1 and tv_usec 500'000. 1999 ns truncates to 1 µs, and
  // 999 ns truncates to 0 and is then raised to 1.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  if (us < 1) us = 1;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  return tv;
}

[[nodiscard]] std::expected<void, Error> set_timeout(int socket, SocketTimeout which,
                                                     Clock::duration left) {
  // Negative durations are refused as well; callers going through `time_left` pass zero at worst.
  if (left <= Clock::duration::zero()) {
    return std::unexpected(
        Error{ErrorCategory::Unavailable, ErrorSource::Local, "cannot set a 0 duration timeout"});
  }
  const timeval tv = socket_timeout(left);
  const int option = which == SocketTimeout::Receive ? SO_RCVTIMEO : SO_SNDTIMEO;
  if (::setsockopt(socket, SOL_SOCKET, option, &tv, sizeof tv) != 0) return system_failure();
  return {};
}

[[nodiscard]] std::expected<std::size_t, Error> receive_before(int socket, std::span<char> buffer,
                                                               Deadline deadline,
                                                               std::string_view late) {
  for (;;) {
    // The timeout is set again on each pass, including after EINTR, so a repeated call waits only
    // for the time that remains, not the whole original span.
    auto left = time_left(deadline, late);
    if (!left) return std::unexpected(left.error());
    if (auto ok = set_timeout(socket, SocketTimeout::Receive, *left); !ok) {
      return std::unexpected(ok.error());
    }
    // When the timeout expires, recv fails with EAGAIN. That is not EINTR, so it is returned as an
    // OS error.
    const ssize_t got = ::recv(socket, buffer.data(), buffer.size(), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return system_failure();
  }
}

[[nodiscard]] std::expected<std::size_t, Error> send_before(int socket, std::string_view bytes,
                                                            Deadline deadline,
                                                            std::string_view late) {
  for (;;) {
    auto left = time_left(deadline, late);
    if (!left) return std::unexpected(left.error());
    if (auto ok = set_timeout(socket, SocketTimeout::Send, *left); !ok) {
      return std::unexpected(ok.error());
    }
    // A blocking send under a timeout can accept only part of `bytes`; the count goes back to the
    // caller, and `send_all_before` loops on it.
    const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno != EINTR) return system_failure();
  }
}

[[nodiscard]] std::expected<std::string, Error> receive_to_end_before(int socket,
                                                                      std::span<char> buffer,
                                                                      std::size_t limit,
                                                                      Deadline deadline,
                                                                      std::string_view late) {
  std::string received;
  for (;;) {
    auto got = receive_before(socket, buffer, deadline, late);
    if (!got) return std::unexpected(got.error());
    // Zero bytes means the peer ended its side. What has been collected is returned, and that may
    // be empty.
    if (*got == 0) return received;
    received.append(buffer.data(), *got);
    // The limit is checked after each append. With limit 10 and a 4-byte buffer, reads of 4, 4 and
    // 2 bytes pass, but a third read of 4 brings the total to 12 and fails.
    if (received.size() > limit) {
      return std::unexpected(Error::malformed("more than " + std::to_string(limit) + " bytes"));
    }
  }
}

[[nodiscard]] std::expected<void, Error> send_all_before(int socket, std::string_view bytes,
                                                         Deadline deadline, std::string_view late,
                                                         std::uint64_t& sent) {
  // Empty `bytes` succeed at once, without touching the socket or checking the deadline.
  while (!bytes.empty()) {
    auto accepted = send_before(socket, bytes, deadline, late);
    if (!accepted) return std::unexpected(accepted.error());
    // A send that accepts nothing would otherwise repeat forever without progress.
    if (*accepted == 0) return std::unexpected(write_zero());
    // The count grows before the next attempt, so a later failure still leaves every accepted byte
    // counted.
    sent += *accepted;
    bytes.remove_prefix(*accepted);
  }
  return {};
}

[[nodiscard]] std::expected<void, Error> send_all_now(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_DONTWAIT makes this one call non-blocking even on a blocking socket with a timeout. A
    // full send buffer fails at once with EAGAIN.
    const ssize_t accepted =
        ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (accepted < 0 && errno == EINTR) continue;
    if (accepted < 0) return system_failure();
    if (accepted == 0) return std::unexpected(write_zero());
    bytes.remove_prefix(static_cast<std::size_t>(accepted));
  }
  return {};
}

void shut_down_and_drain(int socket, Deadline deadline) {
  // If shutdown fails, the drain is skipped.
  if (::shutdown(socket, SHUT_WR) != 0) return;
  std::array<char, 4096> discarded;
  for (;;) {
    // Each receive throws its bytes away. Any error ends the drain silently, including a passed
    // deadline or an expired timeout.
    auto got = receive_before(socket, discarded, deadline, "drain deadline exceeded");
    if (!got || *got == 0) return;
  }
}

[[nodiscard]] std::expected<UniqueFd, Error> connect_within(const SocketAddress& address,
                                                            std::chrono::milliseconds timeout) {
  const Deadline deadline = Clock::now() + timeout;
  // SOCK_NONBLOCK makes connect return at once (EINPROGRESS) instead of blocking for the system's
  // own connect timeout.
  UniqueFd socket(
      ::socket(address.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return system_failure();
  sockaddr_storage target{};
  const socklen_t length = address.to_sockaddr(target);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&target), length) != 0) {
    // After EINTR the connect goes on in the background, just as with EINPROGRESS, so both wait
    // for its result.
    if (errno != EINPROGRESS && errno != EINTR) return system_failure();
    if (auto ok = finish_connect(socket.get(), deadline); !ok) return std::unexpected(ok.error());
  }
  // The timeouts that `receive_before` and `send_before` set only bound blocking calls; on a
  // non-blocking socket they would fail at once with EAGAIN.
  if (auto ok = set_blocking(socket.get(), true); !ok) return std::unexpected(ok.error());
  return socket;
}

}  // namespace corvane_manager_network_lab
