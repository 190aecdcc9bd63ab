// A control request far over the size bound, sent to the real daemon: the
// client must read the bound document and then a clean end of stream, even
// though the daemon stopped reading long before the request ended.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "resident_fixture.h"

namespace corvane_tests {
namespace {

namespace support = corvane_manager_network_lab::testing_support;

TEST_F(Resident, OversizedRequestsGetTheBoundDocumentAndACleanEnd) {
  start();
  for (const std::size_t size : {32'769u, 33'000u, 100'000u}) {
    auto client = connect_unix(socket_);
    ASSERT_TRUE(client);
    // Sending may block until the daemon drains: it must drain, not reset.
    EXPECT_TRUE(send_all(client->get(), std::string(size, '['))) << size;
    ::shutdown(client->get(), SHUT_WR);
    const support::Received answer = support::read_to_end(client->get());
    EXPECT_EQ(answer.bytes, BOUND) << size;
    EXPECT_EQ(answer.ended_with, 0) << size << ": " << std::strerror(answer.ended_with);
  }
  // The daemon goes on serving, and stops when told.
  EXPECT_TRUE(status().starts_with(R"({"kind":)"));
  const Outcome outcome = stop();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
}

}  // namespace
}  // namespace corvane_tests
