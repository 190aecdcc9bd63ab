/*
 * Tests socket-address parsing and its normalized text, JSON reading with error positions, the
 * length limit for Unix socket paths, and real bind, connect and accept calls. The network tests
 * use loopback with a port the kernel chooses, so they need no fixed free port.
 */
#include "lib/socket_address.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "unique_fd.h"

namespace corvane_manager_network_lab {
namespace {

using corvane_manager_ha_lab::durable::UniqueFd;

TEST(SocketAddress, AcceptsOnlyNumericAddressesWithAPort) {
  struct Case {
    std::string text;
    std::optional<std::string> normalized;  // absent: refused
  };
  // Each case pairs an input with its normalized text, or with absent when it must be refused.
  // Refused cases include host names, missing or out-of-range ports, signs, wrong bracket use and
  // a leading space.
  const std::vector<Case> cases = {
      {"127.0.0.1:7001", "127.0.0.1:7001"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"10.1.2.3:65535", "10.1.2.3:65535"},
      {"[::1]:7001", "[::1]:7001"},
      {"[2001:DB8::1]:80", "[2001:db8::1]:80"},
      {"localhost:7001", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:+1", std::nullopt},
      {"127.0.0:1", std::nullopt},
      {"::1:7001", std::nullopt},
      {"[::1]7001", std::nullopt},
      {"[::1]", std::nullopt},
      {"[127.0.0.1]:1", std::nullopt},
      {" 127.0.0.1:1", std::nullopt},
      {std::string("127.0.0.1\0:1", 12), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = SocketAddress::parse(c.text);
    EXPECT_EQ(parsed ? std::optional(parsed->text()) : std::nullopt, c.normalized) << c.text;
  }
}

TEST(SocketAddress, ReadsFromJsonWithThePlaceOfAFault) {
  using corvane_manager_ha_lab::json::from_json;
  auto ok = from_json<SocketAddress>("\"[::1]:9\"");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ipv6);
  EXPECT_EQ(ok->port, 9);
  auto bad = from_json<SocketAddress>("\n \"db.example:9\"");
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().text(),
      "invalid socket address \"db.example:9\", expected a.b.c.d:port or [ipv6]:port at line 2 "
      "column 16");
}

TEST(UnixSocketAddress, TakesAPathThatFitsWithItsTerminatingNul) {
  const std::size_t room = sizeof(sockaddr_un::sun_path);
  // `room - 1` characters plus the NUL fill `sun_path` exactly; one more character fails with
  // ENAMETOOLONG.
  const std::string fits(room - 1, 'p');
  auto built = UnixSocketAddress::at(fits);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->address.sun_family, AF_UNIX);
  EXPECT_EQ(std::string(built->address.sun_path), fits);
  // `size()` is the whole structure, whatever the path length.
  EXPECT_EQ(built->size(), sizeof(sockaddr_un));

  EXPECT_EQ(UnixSocketAddress::at(fits + "p"), std::unexpected(Error::os(ENAMETOOLONG)));
}

TEST(UnixSocketAddress, TheSameAddressServesBindAndConnect) {
  // `mkdtemp` makes a private directory for the socket file. The inner scope closes both
  // descriptors before the file and directory are removed.
  char directory[] = "/tmp/corvane-unix-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  const std::string path = std::string(directory) + "/control.sock";
  auto address = UnixSocketAddress::at(path);
  ASSERT_TRUE(address);
  {
    const UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(listener.get(), address->get(), address->size()), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    const UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(client.get(), address->get(), address->size()), 0) << std::strerror(errno);
  }
  ::unlink(path.c_str());
  ::rmdir(directory);
}

TEST(SocketAddress, TheRemoteOfAConnectionAndWhetherTwoAddressesShareAHost) {
  // Port 0 lets the kernel choose. `getsockname` then writes the chosen address back into
  // `storage`, which the client uses to connect.
  const SocketAddress any = *SocketAddress::parse("127.0.0.1:0");
  sockaddr_storage storage{};
  socklen_t length = any.to_sockaddr(storage);
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&storage), length), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  length = sizeof storage;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&storage), &length), 0);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&storage), length), 0);
  UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));

  const auto remote = SocketAddress::remote_of(accepted.get());
  ASSERT_TRUE(remote);
  EXPECT_TRUE(remote->same_host(*SocketAddress::parse("127.0.0.1:17101")));
  EXPECT_NE(remote->port, 0);
  // A listening socket has no peer, so `getpeername` fails and the result is absent.
  EXPECT_FALSE(SocketAddress::remote_of(listener.get()));  // not connected
  EXPECT_FALSE(SocketAddress::remote_of(-1));

  const struct {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"10.0.0.1:1", "10.0.0.1:2", true},
      {"10.0.0.1:1", "10.0.0.2:1", false},
      {"[::1]:1", "[::1]:9", true},
      {"[::1]:1", "127.0.0.1:1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SocketAddress::parse(c.a)->same_host(*SocketAddress::parse(c.b)), c.same)
        << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace corvane_manager_network_lab
