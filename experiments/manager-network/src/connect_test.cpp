/*
 * Tests that a port nobody listens on is retried for the whole budget and ends with ECONNREFUSED.
 * It also tests that a socket which starts listening late is reached before the budget runs out.
 */
#include "connect.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "socket_io.h"
#include "socket_test_support.h"

namespace corvane_manager_network_lab {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

TEST(Connect, AClosedPortIsRetriedForTheWholeBudget) {
  const auto started = Clock::now();
  // Each attempt on the unused port is refused, so the error reported is the refusal from the last
  // attempt.
  EXPECT_EQ(connect(unused_loopback_address()), std::unexpected(Error::os(ECONNREFUSED)));
  const auto took = Clock::now() - started;
  EXPECT_GE(took, CONNECT_BUDGET);
  // One second above the budget leaves room for the last attempt and for scheduling delays.
  EXPECT_LT(took, CONNECT_BUDGET + 1s);
}

TEST(Connect, APeerThatStartsListeningLateIsReached) {
  // Bound but not yet listening: connections are refused until it listens.
  UniqueFd late(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // `address` was zeroed, so port 0 asks the system to choose a free port; `getsockname` then
  // reads back the port it chose.
  ASSERT_EQ(::bind(late.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(late.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const SocketAddress target =
      *SocketAddress::parse("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));

  const auto started = Clock::now();
  std::thread opener([&late] {
    // Until `listen` is called, the bound socket refuses connections, so the attempts made during
    // these 300 ms fail and are retried.
    std::this_thread::sleep_for(300ms);
    ::listen(late.get(), 4);
  });
  auto connected = connect(target);
  const auto took = Clock::now() - started;
  opener.join();
  ASSERT_TRUE(connected) << connected.error().detail;
  EXPECT_GE(took, 300ms);
  // Success after 300 ms and before the budget shows that the retry loop, and not the first
  // attempt, reached the peer.
  EXPECT_LT(took, CONNECT_BUDGET);
}

}  // namespace
}  // namespace corvane_manager_network_lab
