// One length-prefixed frame per direction of a peer connection, read and
// written against a deadline, with exact byte accounting.
//
// A frame is a 4-byte big-endian body length N (1 to MAX_FRAME_BODY) and N
// body bytes; nothing else crosses the connection. Every transfer reports
// its `FrameEvidence` whether it succeeds or fails: the bytes that actually
// crossed the wire (prefix included), the length the prefix announced once
// known, and the body's SHA-256 once the whole body is in hand. The exchange
// audit trail records this evidence, and the store refuses audit events
// whose accounting does not add up.
//
// The stream is borrowed: it is neither shut down nor closed here. Stateless;
// a stream is used by one thread at a time.
#ifndef CORVANE_MANAGER_NETWORK_FRAME_H
#define CORVANE_MANAGER_NETWORK_FRAME_H

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "socket_io.h"

namespace corvane_manager_network_lab {

inline constexpr std::uint64_t MAX_FRAME_BODY = 524'288;
inline constexpr std::uint64_t FRAME_PREFIX_BYTES = 4;
// The time every caller gives one frame transfer, from the moment it starts.
inline constexpr std::chrono::seconds FRAME_TRANSFER_TIME{2};

struct FrameEvidence {
  std::uint64_t frame_bytes = 0;  // transferred so far, the prefix included
  std::optional<std::uint64_t> announced_body_bytes;
  std::optional<std::string> sha256;  // of the complete body only

  friend bool operator==(const FrameEvidence&, const FrameEvidence&) = default;
};

struct ReceivedFrame {
  FrameEvidence evidence;  // frame_bytes 4 + N, announced N, digest present
  std::string body;

  friend bool operator==(const ReceivedFrame&, const ReceivedFrame&) = default;
};

// How far a transfer got when it failed, and why it failed.
struct TransferFailure {
  FrameEvidence evidence;
  Error error;

  friend bool operator==(const TransferFailure&, const TransferFailure&) = default;
};

// Reads one frame. The announced length is checked before any body byte is
// read or any buffer allocated.
[[nodiscard]] std::expected<ReceivedFrame, TransferFailure> metered_read_frame(int stream,
                                                                               Deadline deadline);

// Fills `buffer` completely, adding every byte received to `counter`, which
// covers the whole frame (prefix and body): an end of stream is "peer closed
// before sending a frame" while the counter is 0, "truncated frame" after.
[[nodiscard]] std::expected<void, Error> read_exact_metered(int stream, std::span<char> buffer,
                                                            Deadline deadline,
                                                            std::uint64_t& counter);

// Writes `body` as one frame (with MSG_NOSIGNAL: a gone peer is an error,
// not a signal).
[[nodiscard]] std::expected<FrameEvidence, TransferFailure> metered_write_frame(
    int stream, std::string_view body, Deadline deadline);

}  // namespace corvane_manager_network_lab

#endif
