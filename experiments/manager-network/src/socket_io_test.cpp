/*
 * Exercises the deadline-bounded socket calls over connected socket pairs and loopback TCP
 * connections from the test helpers, checking results and elapsed time. Timing checks use a 100 ms
 * deadline, a 95 ms lower bound and a 2 s upper bound: a call that returns early, or one that is
 * ended by the helpers' 10 s bound, fails. Other cases cover a passed deadline that leaves data
 * unread, the receive limit, byte counts after a failed send, sends that never wait, draining
 * before close, and connection errors.
 */
#include "socket_io.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <thread>

#include "socket_test_support.h"

namespace corvane_manager_network_lab {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// Builds the Local Unavailable error that `time_left` and `set_timeout` produce, so results can be
// compared whole.
Error unavailable(std::string detail) {
  return Error{ErrorCategory::Unavailable, ErrorSource::Local, std::move(detail)};
}

TEST(SocketIo, TimeoutsRoundDownToMicrosecondsButNeverReachZero) {
  struct Case {
    Clock::duration left;
    time_t seconds;
    suseconds_t microseconds;
  };
  // 999 ns is raised from zero to 1 µs, 1999 ns is truncated to 1 µs, and the last case drops its
  // 700 ns, leaving 2 s and 5 µs.
  const std::vector<Case> cases = {
      {1ns, 0, 1}, {999ns, 0, 1}, {1999ns, 0, 1}, {250ms, 0, 250'000}, {2s + 5us + 700ns, 2, 5},
  };
  for (const auto& c : cases) {
    const timeval tv = socket_timeout(c.left);
    EXPECT_EQ(tv.tv_sec, c.seconds) << c.left.count();
    EXPECT_EQ(tv.tv_usec, c.microseconds) << c.left.count();
  }
}

TEST(SocketIo, AZeroTimeoutIsRefusedRatherThanMeaningForever) {
  auto [ours, theirs] = socket_pair();
  EXPECT_EQ(set_timeout(ours.get(), SocketTimeout::Receive, 0ns),
            std::unexpected(unavailable("cannot set a 0 duration timeout")));
  EXPECT_EQ(set_timeout(ours.get(), SocketTimeout::Send, 0ns),
            std::unexpected(unavailable("cannot set a 0 duration timeout")));
  // One nanosecond is accepted, because `socket_timeout` lifts it to 1 µs.
  EXPECT_TRUE(set_timeout(ours.get(), SocketTimeout::Receive, 1ns));
}

TEST(SocketIo, APassedDeadlineFailsBeforeTheCall) {
  auto [ours, theirs] = socket_pair();
  ASSERT_TRUE(send_all(theirs.get(), "waiting"));
  char buffer[16];
  // One millisecond in the past: `time_left` sees a negative span, so neither recv nor send is
  // called, and the seven bytes stay queued.
  const Deadline passed = Clock::now() - 1ms;
  EXPECT_EQ(receive_before(ours.get(), buffer, passed, "late read"),
            std::unexpected(unavailable("late read")));
  EXPECT_EQ(send_before(ours.get(), "x", passed, "late write"),
            std::unexpected(unavailable("late write")));
  // Nothing was taken from the socket.
  EXPECT_EQ(receive_before(ours.get(), buffer, Clock::now() + 1s, "late"), 7u);
}

TEST(SocketIo, ASilentPeerEndsTheReceiveAtTheDeadline) {
  auto [ours, theirs] = socket_pair();
  char buffer[16];
  const auto started = Clock::now();
  // `socket_pair` set a 10 s timeout, but `receive_before` replaces it with about 100 ms. An
  // expired timeout shows up as EAGAIN.
  EXPECT_EQ(receive_before(ours.get(), buffer, started + 100ms, "late"),
            std::unexpected(Error::os(EAGAIN)));
  const auto took = Clock::now() - started;
  // The lower bound shows the call really waited. The upper bound is far below the 10 s helper
  // bound, so the deadline, not the helper, ended it.
  EXPECT_GE(took, 95ms);
  EXPECT_LT(took, 2s);
}

TEST(SocketIo, SendingToAGonePeerFailsWithoutASignal) {
  auto [ours, theirs] = socket_pair();
  // With the other end closed, the send fails with EPIPE.
  theirs.reset();
  // Were SIGPIPE raised, the test process would end here.
  EXPECT_EQ(send_before(ours.get(), "anyone?", Clock::now() + 1s, "late"),
            std::unexpected(Error::os(EPIPE)));
}

TEST(SocketIo, ReceivingToTheEndCollectsEverythingUpToTheLimit) {
  struct Case {
    std::string sent;
    std::expected<std::string, Error> received;
  };
  // With the 4-byte buffer, ten bytes arrive as reads of 4, 4 and 2 and then the end. Eleven or
  // more bytes give 12 after the third read and fail, and the rest of the 100 bytes stays unread.
  const std::vector<Case> cases = {
      {"", ""},
      {"0123456789", "0123456789"},  // exactly the limit, over several receives
      {"0123456789a", std::unexpected(Error::malformed("more than 10 bytes"))},
      {std::string(100, 'x'), std::unexpected(Error::malformed("more than 10 bytes"))},
  };
  for (const auto& c : cases) {
    auto [ours, theirs] = socket_pair();
    ASSERT_TRUE(send_all(theirs.get(), c.sent));
    ::shutdown(theirs.get(), SHUT_WR);
    std::array<char, 4> buffer;
    EXPECT_EQ(receive_to_end_before(ours.get(), buffer, 10, Clock::now() + 1s, "late"), c.received)
        << c.sent;
  }
}

TEST(SocketIo, ReceivingToTheEndFailsAtTheDeadlineWhenThePeerNeverEnds) {
  auto [ours, theirs] = socket_pair();
  // A partial message, and no shutdown: the peer never ends, so only the deadline can stop the
  // read.
  ASSERT_TRUE(send_all(theirs.get(), R"({"kind":"cut)"));
  std::array<char, 64> buffer;
  const auto started = Clock::now();
  EXPECT_EQ(receive_to_end_before(ours.get(), buffer, 1000, started + 100ms, "late"),
            std::unexpected(Error::os(EAGAIN)));
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 95ms);
  EXPECT_LT(took, 2s);
  // Once the deadline has passed, the failure is the `late` detail, not a timeout.
  EXPECT_EQ(receive_to_end_before(ours.get(), buffer, 1000, Clock::now() - 1ms, "late"),
            std::unexpected(unavailable("late")));
}

// A peer that reads nothing makes the write stop at the deadline; the count
// it leaves is what the peer can really read.
TEST(SocketIo, SendingAllCountsWhatWentOutEvenWhenItFails) {
  // Large enough that, with nobody reading, the second write cannot finish within its 100 ms, as
  // the check below requires.
  const std::string bytes(4'000'000, 'x');
  {
    auto [ours, theirs] = socket_pair();
    std::uint64_t sent = 0;
    Received received;
    // A concurrent reader keeps the buffers emptying, so the first write can finish.
    std::thread reader([&theirs, &received] { received = read_to_end(theirs.get()); });
    EXPECT_TRUE(send_all_before(ours.get(), bytes, Clock::now() + 10s, "late", sent));
    // Closing our end ends the reader's stream, so `read_to_end` returns and the join cannot hang.
    ours.reset();
    reader.join();
    EXPECT_EQ(sent, bytes.size());
    EXPECT_EQ(received.bytes.size(), bytes.size());
  }
  auto [ours, theirs] = socket_pair();
  std::uint64_t sent = 3;  // the count grows from what it held
  const auto started = Clock::now();
  // Whether the deadline is met inside a send or between two, it ends the write.
  EXPECT_FALSE(send_all_before(ours.get(), bytes, started + 100ms, "late", sent));
  EXPECT_GE(Clock::now() - started, 95ms);
  ours.reset();
  EXPECT_GT(sent, 3u);
  // The peer can read exactly what the failed write counted beyond its starting value of 3.
  EXPECT_EQ(read_to_end(theirs.get()).bytes.size(), sent - 3);
}

TEST(SocketIo, SendingAllNowTakesWhatFitsAndNeverWaits) {
  auto [ours, theirs] = socket_pair();
  EXPECT_TRUE(send_all_now(ours.get(), "answer"));
  const auto started = Clock::now();
  // With no reader, the buffer fills and the call fails with EAGAIN after taking what fitted,
  // instead of waiting.
  EXPECT_EQ(send_all_now(ours.get(), std::string(4'000'000, 'x')),
            std::unexpected(Error::os(EAGAIN)));
  EXPECT_LT(Clock::now() - started, 1s);  // the socket's 10 s timeout was not waited for
  char buffer[6];
  // "answer" was sent first, so it is read first; any bytes from the failed send follow it.
  EXPECT_EQ(receive_before(theirs.get(), buffer, Clock::now() + 1s, "late"), 6u);
  EXPECT_EQ(std::string_view(buffer, 6), "answer");

  theirs.reset();
  EXPECT_EQ(send_all_now(ours.get(), "anyone?"), std::unexpected(Error::os(EPIPE)));
}

TEST(SocketIo, DrainingBeforeCloseLeavesThePeerACleanEndOfStream) {
  Loopback listener;
  // Both runs share one listener; each accepts a new connection.
  for (const bool drain : {true, false}) {
    UniqueFd client = dial(listener.address());
    UniqueFd server = listener.accept();
    std::thread peer([&client] {
      // Far more than the server will read, then the end of the request.
      send_all(client.get(), std::string(200'000, 'x'));
      ::shutdown(client.get(), SHUT_WR);
    });
    char buffer[10];
    // The server reads only 10 of the 200'000 bytes, leaving most unread when it closes.
    ASSERT_EQ(receive_before(server.get(), buffer, Clock::now() + 1s, "late"), 10u);
    ASSERT_EQ(send_before(server.get(), "answer", Clock::now() + 1s, "late"), 6u);
    if (drain) shut_down_and_drain(server.get(), Clock::now() + 2s);
    server.reset();
    // Joining first ensures the client has finished sending and shut down its side, however the
    // server ended.
    peer.join();
    const Received received = read_to_end(client.get());
    if (drain) {
      EXPECT_EQ(received.bytes, "answer");
      EXPECT_EQ(received.ended_with, 0);
    } else {
      // What draining prevents: unread bytes at close reset the connection.
      EXPECT_EQ(received.ended_with, ECONNRESET);
    }
  }
}

TEST(SocketIo, DrainingStopsAtTheDeadline) {
  auto [ours, theirs] = socket_pair();
  ASSERT_TRUE(send_all(theirs.get(), "more to come"));
  const auto started = Clock::now();
  shut_down_and_drain(ours.get(), started + 100ms);
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 95ms);
  EXPECT_LT(took, 2s);
  // The drain had already shut down our sending side, so the peer reads a clean end of stream.
  EXPECT_EQ(read_to_end(theirs.get()).ended_with, 0);  // our side is shut down
}

TEST(SocketIo, ConnectsWithinItsTimeoutOrReportsTheSystemError) {
  Loopback listener;
  auto connected = connect_within(listener.address(), 100ms);
  ASSERT_TRUE(connected) << connected.error().detail;
  UniqueFd server = listener.accept();
  ASSERT_TRUE(send_all(connected->get(), "hi"));
  char buffer[2];
  EXPECT_EQ(receive_before(server.get(), buffer, Clock::now() + 1s, "late"), 2u);

  // Nothing listens on that port, so the refusal comes back as ECONNREFUSED, from the connect
  // itself or from SO_ERROR after the wait.
  EXPECT_EQ(connect_within(unused_loopback_address(), 100ms),
            std::unexpected(Error::os(ECONNREFUSED)));
}

}  // namespace
}  // namespace corvane_manager_network_lab
