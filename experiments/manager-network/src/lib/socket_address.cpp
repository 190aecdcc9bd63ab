/*
 * Parses, prints and converts numeric socket addresses for bind, connect and peer identification.
 * It also builds Unix-domain socket addresses and plugs `SocketAddress` into the JSON reader and
 * writer. `parse` and `text` round-trip in normalized form, and the JSON codec uses both.
 */
#include "lib/socket_address.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

namespace corvane_manager_network_lab {

namespace {

// At most five digits keeps `value` below 100000, so it cannot overflow before the 65535 check.
// Signs, blanks and the empty string are refused; "65536" passes the length check but fails the
// range check.
std::optional<std::uint16_t> parse_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress result;
  std::string host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    result.ipv6 = true;
    if (inet_pton(AF_INET6, host.c_str(), result.address.data()) != 1) return std::nullopt;
  } else {
    // Without brackets, the last colon splits host from port and the host must be IPv4. For
    // "::1:7001" the host "::1" fails here.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    if (inet_pton(AF_INET, host.c_str(), result.address.data()) != 1) return std::nullopt;
  }
  // inet_pton stops at a NUL; the text must not hide one.
  if (host.find('\0') != std::string::npos) return std::nullopt;
  const auto parsed_port = parse_port(port);
  if (!parsed_port) return std::nullopt;
  result.port = *parsed_port;
  return result;
}

// The text is rebuilt from the stored bytes, not the input. For example, "[2001:DB8::1]:80" comes
// back as "[2001:db8::1]:80".
std::string SocketAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(ipv6 ? AF_INET6 : AF_INET, address.data(), buffer, sizeof buffer);
  const std::string host = ipv6 ? "[" + std::string(buffer) + "]" : std::string(buffer);
  return host + ":" + std::to_string(port);
}

// Zeroing first leaves every field this code does not set, such as IPv6 flow info and scope, at
// zero.
socklen_t SocketAddress::to_sockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    std::memcpy(&a->sin6_addr, address.data(), 16);
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&out);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  std::memcpy(&a->sin_addr, address.data(), 4);
  return sizeof(sockaddr_in);
}

// `getpeername` fails for a socket that is not connected and for an invalid descriptor; both give
// an absent result.
std::optional<SocketAddress> SocketAddress::remote_of(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
  SocketAddress remote;
  if (storage.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    std::memcpy(remote.address.data(), &a->sin_addr, 4);
    remote.port = ntohs(a->sin_port);
    return remote;
  }
  if (storage.ss_family != AF_INET6) return std::nullopt;
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
  remote.port = ntohs(a->sin6_port);
  // An IPv4-mapped IPv6 peer keeps only its last four bytes as IPv4. This lets `same_host` match
  // it against an IPv4 address from configuration.
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    std::memcpy(remote.address.data(), &a->sin6_addr.s6_addr[12], 4);
    return remote;
  }
  remote.ipv6 = true;
  std::memcpy(remote.address.data(), &a->sin6_addr, 16);
  return remote;
}

std::expected<UnixSocketAddress, Error> UnixSocketAddress::at(std::string_view path) {
  UnixSocketAddress result;
  result.address.sun_family = AF_UNIX;
  // `>=` keeps one byte for the terminating NUL. That byte is already zero because `address` is
  // value-initialized.
  if (path.size() >= sizeof result.address.sun_path) {
    return std::unexpected(Error::os(ENAMETOOLONG));
  }
  std::memcpy(result.address.sun_path, path.data(), path.size());
  return result;
}

}  // namespace corvane_manager_network_lab

namespace corvane_manager_ha_lab::json {

std::expected<corvane_manager_network_lab::SocketAddress, Error>
Codec<corvane_manager_network_lab::SocketAddress>::read(const Value& v) {
  // A non-string is a type error. A string that does not parse is reported at the value's own
  // position in the input.
  if (!v.is(Kind::String)) return std::unexpected(type_error(v, "a socket address string"));
  auto parsed = corvane_manager_network_lab::SocketAddress::parse(v.text);
  if (!parsed) {
    return std::unexpected(
        Error{"invalid socket address " + quote(v.text) + ", expected a.b.c.d:port or [ipv6]:port",
              v.position});
  }
  return *parsed;
}

void Codec<corvane_manager_network_lab::SocketAddress>::write(
    Writer& w, const corvane_manager_network_lab::SocketAddress& address) {
  // Writing uses `text()`, so the JSON value can be read back by `parse`.
  w.string(address.text());
}

}  // namespace corvane_manager_ha_lab::json
