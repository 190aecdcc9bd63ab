// Socket addresses: `SocketAddress`, a numeric peer address as written in
// configuration files ("a.b.c.d:port" or "[ipv6]:port"; host names are not
// accepted), and `UnixSocketAddress`, the address of a Unix-domain socket
// file such as the control socket.
//
// Plain values; safe to copy and share between threads.
#ifndef CORVANE_MANAGER_NETWORK_SOCKET_ADDRESS_H
#define CORVANE_MANAGER_NETWORK_SOCKET_ADDRESS_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json_record.h"
#include "lib/error.h"

namespace corvane_manager_network_lab {

struct SocketAddress {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> address{};  // IPv4 uses the first four bytes
  std::uint16_t port = 0;

  // Exactly the IPv4 and bracketed IPv6 forms with a decimal port.
  static std::optional<SocketAddress> parse(std::string_view text);

  std::string text() const;

  // The address for bind and connect; returns its length.
  socklen_t to_sockaddr(sockaddr_storage& out) const;

  // The address of the other end of the connected socket `fd`, an IPv4
  // address mapped into IPv6 written as IPv4; absent for other families.
  static std::optional<SocketAddress> remote_of(int fd);

  // Whether both name the same host, whatever their ports.
  bool same_host(const SocketAddress& other) const {
    return ipv6 == other.ipv6 && address == other.address;
  }

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// The address of the Unix-domain socket at the file `path`, for bind and
// connect; the one place such an address is built.
struct UnixSocketAddress {
  sockaddr_un address{};

  // Fails with the system's "file name too long" error when `path` and its
  // terminating NUL do not fit.
  [[nodiscard]] static std::expected<UnixSocketAddress, Error> at(std::string_view path);

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
  // The whole structure; the path ends at its terminating NUL.
  socklen_t size() const { return sizeof address; }
};

}  // namespace corvane_manager_network_lab

namespace corvane_manager_ha_lab::json {

template <>
struct Codec<corvane_manager_network_lab::SocketAddress> {
  [[nodiscard]] static std::expected<corvane_manager_network_lab::SocketAddress, Error> read(
      const Value& v);
  static void write(Writer& w, const corvane_manager_network_lab::SocketAddress& address);
};

}  // namespace corvane_manager_ha_lab::json

#endif
