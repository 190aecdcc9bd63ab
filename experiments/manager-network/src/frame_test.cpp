/*
 * Tests the frame transfers over a socket pair and over loopback TCP, checking the exact
 * FrameEvidence and error that each success or failure reports. A Peer thread plays the far end:
 * it sends fixed bytes and then closes or stalls, which cuts a read short at each stage of a
 * frame. Writes are cut short by a closed peer, a shrunken send buffer, a passed deadline or an
 * oversized body. Evidence is compared as a whole, so any change to when frame_bytes, the
 * announced length or the digest gets filled in shows up here.
 */
#include "frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <thread>

#include "durable/request_test_support.h"
#include "socket_test_support.h"

namespace corvane_manager_network_lab {

// Lets gtest print FrameEvidence readably in failure messages. It sits in the type's own namespace
// so that argument-dependent lookup finds it.
inline void PrintTo(const FrameEvidence& e, std::ostream* out) {
  *out << "{frame_bytes " << e.frame_bytes << ", announced "
       << (e.announced_body_bytes ? std::to_string(*e.announced_body_bytes) : "none") << ", sha256 "
       << e.sha256.value_or("none") << "}";
}

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using corvane_manager_ha_lab::durable::testing_support::independent_sha256;
using corvane_manager_ha_lab::durable::testing_support::vector_text;
using ::testing::AnyOf;
using ::testing::Eq;

// Most behaviours are checked on both kinds of connection.
enum class Transport { SocketPair, LoopbackTcp };

const char* name(Transport transport) {
  return transport == Transport::SocketPair ? "socket pair" : "loopback TCP";
}

// Our end and the peer's end of a fresh connection.
std::pair<UniqueFd, UniqueFd> connected(Transport transport) {
  // For TCP the listener is a local that is dropped on return; only the two connected ends are
  // handed back.
  if (transport == Transport::SocketPair) return socket_pair();
  Loopback listener;
  UniqueFd ours = dial(listener.address());
  return {std::move(ours), listener.accept()};
}

// The far end of a connection that sends `bytes` from its own thread and
// then closes, or stays open and silent until the test is done with it.
class Peer {
 public:
  enum class Then { Close, Stall };

  // end_ is declared before sender_, so it is already constructed when the thread starts using it.
  Peer(UniqueFd end, std::string bytes, Then then)
      : end_(std::move(end)), sender_([this, bytes = std::move(bytes), then] {
          send_all(end_.get(), bytes);
          // Close lets the reader see end of stream. Stall keeps the end open and silent until the
          // Peer is destroyed, after the test's read has given up.
          if (then == Then::Close) end_.reset();
        }) {}
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  // sender_ is joined here, and end_ is destroyed after the destructor body, so the end is never
  // closed under a running sender.
  ~Peer() { sender_.join(); }

 private:
  UniqueFd end_;
  std::thread sender_;
};

Error unavailable(std::string detail) {
  return Error{ErrorCategory::Unavailable, ErrorSource::Local, std::move(detail)};
}

// The defaults leave the announced length and the digest empty, which is how a failure before the
// prefix or the body reports them.
FrameEvidence evidence(std::uint64_t frame_bytes, std::optional<std::uint64_t> announced = {},
                       std::optional<std::string> digest = {}) {
  return FrameEvidence{frame_bytes, announced, std::move(digest)};
}

// Turns two hex digits into each byte, so "0a" gives the byte 10. A trailing odd digit is ignored.
std::string from_hex(std::string_view digits) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(digits.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

// What a peer sends before it closes, and how far the reader gets.
TEST(Frame, ReadFailuresAccountForEveryByte) {
  struct Case {
    const char* what;
    std::string sent;
    FrameEvidence evidence;
    Error error;
  };
  const Error truncated = Error::malformed("truncated frame");
  const Error bad_length = Error::malformed("invalid frame length");
  // Each expected frame_bytes counts the prefix and body bytes that actually arrived. "100
  // announced, 60 sent" gives 4 + 60 = 64, with announced 100 and no digest, because the body
  // never completed.
  const std::vector<Case> cases = {
      {"closed before any byte", "", evidence(0),
       unavailable("peer closed before sending a frame")},
      {"two prefix bytes", std::string("\x00\x00", 2), evidence(2), truncated},
      {"announces 0", std::string(4, '\0'), evidence(4, 0), bad_length},
      {"announces 524,289", std::string("\x00\x08\x00\x01", 4), evidence(4, 524'289), bad_length},
      {"announces 2^32-1", "\xff\xff\xff\xff", evidence(4, 4'294'967'295), bad_length},
      {"prefix alone", std::string("\x00\x00\x00\x0a", 4), evidence(4, 10), truncated},
      {"100 announced, 60 sent", std::string("\x00\x00\x00\x64", 4) + std::string(60, 'b'),
       evidence(64, 100), truncated},
  };
  for (const Transport transport : {Transport::SocketPair, Transport::LoopbackTcp}) {
    for (const auto& c : cases) {
      auto [ours, theirs] = connected(transport);
      const Peer peer(std::move(theirs), c.sent, Peer::Then::Close);
      auto read = metered_read_frame(ours.get(), Clock::now() + FRAME_TRANSFER_TIME);
      ASSERT_FALSE(read) << c.what;
      EXPECT_EQ(read.error().evidence, c.evidence) << name(transport) << ": " << c.what;
      EXPECT_EQ(read.error().error, c.error) << name(transport) << ": " << c.what;
    }
  }
}

TEST(Frame, ABadLengthReadsNoBodyByte) {
  auto [ours, theirs] = socket_pair();
  // The prefix announces more than MAX_FRAME_BODY. The four body bytes must still be unread after
  // the failure, which shows the length was refused before any body read.
  ASSERT_TRUE(send_all(theirs.get(), std::string("\x00\x08\x00\x01", 4) + "body"));
  theirs.reset();
  auto read = metered_read_frame(ours.get(), Clock::now() + FRAME_TRANSFER_TIME);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().error.detail, "invalid frame length");
  EXPECT_EQ(read_to_end(ours.get()).bytes, "body");
}

TEST(Frame, AStalledPeerEndsTheReadWithTheSystemsTimeout) {
  for (const Transport transport : {Transport::SocketPair, Transport::LoopbackTcp}) {
    auto [ours, theirs] = connected(transport);
    const Peer peer(std::move(theirs), "", Peer::Then::Stall);
    const auto started = Clock::now();
    auto read = metered_read_frame(ours.get(), started + FRAME_TRANSFER_TIME);
    const auto took = Clock::now() - started;
    ASSERT_FALSE(read) << name(transport);
    // With nothing sent, the read ends at the system receive timeout, reported as EAGAIN rather
    // than the passed-deadline message. It must take at least the full transfer time and less than
    // one second more.
    EXPECT_EQ(read.error(), (TransferFailure{evidence(0), Error::os(EAGAIN)})) << name(transport);
    EXPECT_GE(took, FRAME_TRANSFER_TIME);
    EXPECT_LT(took, FRAME_TRANSFER_TIME + 1s);
  }
}

TEST(Frame, AStallInsideTheBodyKeepsTheBytesThatArrived) {
  auto [ours, theirs] = socket_pair();
  // The prefix announces 10 and only 3 body bytes arrive, so the evidence is 7 = 4 + 3, announced
  // 10, with no digest.
  const Peer peer(std::move(theirs), std::string("\x00\x00\x00\x0a", 4) + "abc", Peer::Then::Stall);
  auto read = metered_read_frame(ours.get(), Clock::now() + 200ms);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), (TransferFailure{evidence(7, 10), Error::os(EAGAIN)}));
}

TEST(Frame, APassedDeadlineIsReportedAsSuch) {
  auto [ours, theirs] = socket_pair();
  const auto passed = Clock::now() - 1ms;
  auto read = metered_read_frame(ours.get(), passed);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(),
            (TransferFailure{evidence(0), unavailable("frame read deadline exceeded")}));
  // A write past its deadline sends nothing, yet it already reports the announced length and the
  // digest.
  auto written = metered_write_frame(ours.get(), "late", passed);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), (TransferFailure{evidence(0, 4, independent_sha256("late")),
                                              unavailable("frame write deadline exceeded")}));
}

TEST(Frame, ATenByteBodyGivesTheSameEvidenceOnBothSides) {
  const std::string body = "0123456789";
  // 14 is the 4-byte prefix plus the 10-byte body; the writer and the reader must report identical
  // evidence.
  const FrameEvidence expected = evidence(14, 10, independent_sha256(body));
  for (const Transport transport : {Transport::SocketPair, Transport::LoopbackTcp}) {
    auto [writer, reader] = connected(transport);
    auto written = metered_write_frame(writer.get(), body, Clock::now() + FRAME_TRANSFER_TIME);
    ASSERT_TRUE(written) << written.error().error.detail;
    auto read = metered_read_frame(reader.get(), Clock::now() + FRAME_TRANSFER_TIME);
    ASSERT_TRUE(read) << read.error().error.detail;
    EXPECT_EQ(*written, expected) << name(transport);
    EXPECT_EQ(read->evidence, expected) << name(transport);
    EXPECT_EQ(read->body, body);
  }
  // The bytes on the wire, as an independent implementation writes them.
  auto [writer, reader] = socket_pair();
  ASSERT_TRUE(metered_write_frame(writer.get(), body, Clock::now() + FRAME_TRANSFER_TIME));
  writer.reset();
  // The bytes must match a stored test vector exactly.
  EXPECT_EQ(read_to_end(reader.get()).bytes,
            from_hex(vector_text("wire", "frame_of_10_byte_body_hex")));
}

TEST(Frame, TheLargestBodyCrossesWhole) {
  std::string body(MAX_FRAME_BODY, 'x');
  body.front() = '{';
  body.back() = '}';
  const FrameEvidence expected =
      evidence(MAX_FRAME_BODY + 4, MAX_FRAME_BODY, independent_sha256(body));
  auto [writer, reader] = connected(Transport::LoopbackTcp);
  std::expected<FrameEvidence, TransferFailure> written;
  // The write runs on its own thread so that it can proceed while the reader drains the connection
  // on this one.
  std::thread sender([&] {
    written = metered_write_frame(writer.get(), body, Clock::now() + FRAME_TRANSFER_TIME);
  });
  auto read = metered_read_frame(reader.get(), Clock::now() + FRAME_TRANSFER_TIME);
  sender.join();
  ASSERT_TRUE(read) << read.error().error.detail;
  ASSERT_TRUE(written) << written.error().error.detail;
  EXPECT_EQ(read->evidence, expected);
  EXPECT_EQ(*written, expected);
  EXPECT_EQ(read->body, body);
}

TEST(Frame, WritingToAGonePeerFailsWithBrokenPipe) {
  auto [ours, theirs] = socket_pair();
  // The peer's end is closed before the write, so the first send fails with EPIPE. frame_bytes
  // stays 0, while the length and the digest are already set.
  theirs.reset();
  auto written = metered_write_frame(ours.get(), "hello", Clock::now() + FRAME_TRANSFER_TIME);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(),
            (TransferFailure{evidence(0, 5, independent_sha256("hello")), Error::os(EPIPE)}));
}

// A peer that never reads: the writer stops at the deadline, and its
// evidence counts exactly the bytes the peer can still read.
TEST(Frame, AWriteCutShortCountsWhatReallyWentOut) {
  auto [ours, theirs] = socket_pair();
  const int small = 4096;
  // Shrinking the send buffer keeps the never-reading peer from absorbing the whole body, so the
  // write stalls partway.
  ASSERT_EQ(::setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const std::string body(MAX_FRAME_BODY, 'w');
  auto written = metered_write_frame(ours.get(), body, Clock::now() + 200ms);
  ASSERT_FALSE(written);
  // The last send either timed out or returned part of its bytes just
  // before the deadline, which the next step then finds passed.
  EXPECT_THAT(written.error().error,
              AnyOf(Eq(Error::os(EAGAIN)), Eq(unavailable("frame write deadline exceeded"))));
  const FrameEvidence& got = written.error().evidence;
  EXPECT_EQ(got.announced_body_bytes, MAX_FRAME_BODY);
  EXPECT_EQ(got.sha256, independent_sha256(body));
  EXPECT_GT(got.frame_bytes, 0u);
  EXPECT_LT(got.frame_bytes, MAX_FRAME_BODY + 4);
  ours.reset();
  // Once our end is closed, the peer reads exactly frame_bytes bytes, which shows the count
  // matches what the sends accepted.
  EXPECT_EQ(read_to_end(theirs.get()).bytes.size(), got.frame_bytes);
}

TEST(Frame, ABodyBeyondThePrefixWidthIsRefusedBeforeAnythingIsWritten) {
  // 2^32 readable bytes that cost nothing until touched; the writer must not
  // touch them.
  const std::size_t size = std::size_t{1} << 32;
  // The size is checked before the digest, so these 2^32 pages are never read.
  void* mapped =
      ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto [ours, theirs] = socket_pair();
  auto written = metered_write_frame(
      ours.get(), std::string_view(static_cast<const char*>(mapped), size), Clock::now() + 1s);
  ::munmap(mapped, size);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), (TransferFailure{evidence(0), Error::malformed("frame limit")}));
  ours.reset();
  // Nothing reached the peer.
  EXPECT_EQ(read_to_end(theirs.get()).bytes, "");
}

}  // namespace
}  // namespace corvane_manager_network_lab
