// Helpers for the tests of socket input and output: loopback listeners on
// ports chosen free at run time, connected socket pairs, and a plain client
// that sends and reads without going through the code under test.
//
// Header-only (every .cpp here belongs to the library). Test use only.
#ifndef CORVANE_MANAGER_NETWORK_SOCKET_TEST_SUPPORT_H
#define CORVANE_MANAGER_NETWORK_SOCKET_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "lib/error.h"
#include "lib/socket_address.h"
#include "unique_fd.h"

namespace corvane_manager_network_lab {

inline void PrintTo(const Error& error, std::ostream* out) {
  // The source has no text of its own: the status document names outcomes.
  *out << "{" << corvane_manager_ha_lab::json::enum_text(error.category) << ", source "
       << static_cast<int>(error.source) << ", \"" << error.detail << "\"}";
}

namespace testing_support {

using corvane_manager_ha_lab::durable::UniqueFd;

// Bounds every blocking call of a test's own end of a socket, so a fault in
// the code under test fails the test instead of hanging it.
inline void bound_test_socket(int socket) {
  const timeval wait{10, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
}

// A TCP listener on 127.0.0.1 at a port the system chose.
class Loopback {
 public:
  Loopback() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    EXPECT_EQ(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    address_ = *SocketAddress::parse("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  }

  const SocketAddress& address() const { return address_; }

  // The next connection, with the test's bound on its calls.
  UniqueFd accept() {
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    bound_test_socket(connection.get());
    return connection;
  }

 private:
  UniqueFd listener_;
  SocketAddress address_;
};

// A loopback address where nothing listens: its port was free a moment ago.
inline SocketAddress unused_loopback_address() {
  UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return *SocketAddress::parse("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
}

// A plain blocking connection to `address`.
inline UniqueFd dial(const SocketAddress& address) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage target{};
  const socklen_t length = address.to_sockaddr(target);
  EXPECT_EQ(::connect(socket.get(), reinterpret_cast<const sockaddr*>(&target), length), 0)
      << std::strerror(errno);
  bound_test_socket(socket.get());
  return socket;
}

// Two connected ends of a local stream socket.
inline std::pair<UniqueFd, UniqueFd> socket_pair() {
  int ends[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  bound_test_socket(ends[0]);
  bound_test_socket(ends[1]);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

inline bool send_all(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// What arrived until the other side ended, and how it ended: 0 for a clean
// end of stream, otherwise the receive's error number.
struct Received {
  std::string bytes;
  int ended_with = -1;
};

inline Received read_to_end(int socket) {
  Received received;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
    if (got > 0) {
      received.bytes.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    received.ended_with = got == 0 ? 0 : errno;
    return received;
  }
}

}  // namespace testing_support
}  // namespace corvane_manager_network_lab

#endif
