/*
 * Reads and writes one length-prefixed frame over a borrowed stream, counting every byte that
 * crosses it. metered_read_frame takes the 4-byte prefix and then the body through
 * read_exact_metered, which adds each received chunk to a single frame_bytes counter, so a failure
 * at any point reports exactly how far the frame got. metered_write_frame digests the body before
 * sending anything, then sends the prefix and the body as two parts against the same deadline and
 * the same counter. The deadline messages below are passed on to receive_before and
 * send_all_before.
 */
#include "frame.h"

#include <array>
#include <limits>

#include "sha256.h"

namespace corvane_manager_network_lab {

namespace {

// The tests compare these details word for word.
constexpr std::string_view READ_LATE = "frame read deadline exceeded";
constexpr std::string_view WRITE_LATE = "frame write deadline exceeded";

Error unavailable(std::string detail) {
  return Error{ErrorCategory::Unavailable, ErrorSource::Local, std::move(detail)};
}

// Big-endian: each byte shifts the earlier ones up 8 bits, so the prefix 00 00 00 0a gives 10.
// Going through unsigned char stops bytes of 0x80 and above from sign-extending into the high
// bits.
std::uint32_t decode_length(const std::array<char, FRAME_PREFIX_BYTES>& prefix) {
  std::uint32_t length = 0;
  for (const char byte : prefix) length = (length << 8) | static_cast<unsigned char>(byte);
  return length;
}

// The inverse of decode_length: each cast keeps the low 8 bits of its shift, so 10 becomes 00 00
// 00 0a.
std::array<char, FRAME_PREFIX_BYTES> encode_length(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}

}  // namespace

[[nodiscard]] std::expected<void, Error> read_exact_metered(int stream, std::span<char> buffer,
                                                            Deadline deadline,
                                                            std::uint64_t& counter) {
  // A receive may return fewer bytes than asked for, so the span shrinks by whatever arrived until
  // it is empty.
  while (!buffer.empty()) {
    auto got = receive_before(stream, buffer, deadline, READ_LATE);
    if (!got) return std::unexpected(got.error());
    // A return of 0 is end of stream. The one counter spans both the prefix read and the body
    // read, so a close right after a complete prefix is still "truncated frame".
    if (*got == 0) {
      if (counter == 0) return std::unexpected(unavailable("peer closed before sending a frame"));
      return std::unexpected(Error::malformed("truncated frame"));
    }
    // Counted at once, so the evidence of a later failure still includes these bytes.
    counter += *got;
    buffer = buffer.subspan(*got);
  }
  return {};
}

[[nodiscard]] std::expected<ReceivedFrame, TransferFailure> metered_read_frame(int stream,
                                                                               Deadline deadline) {
  FrameEvidence evidence;
  std::array<char, FRAME_PREFIX_BYTES> prefix{};
  // A failure here leaves the announced length and the digest empty.
  if (auto ok = read_exact_metered(stream, prefix, deadline, evidence.frame_bytes); !ok) {
    return std::unexpected(TransferFailure{evidence, ok.error()});
  }
  const std::uint32_t length = decode_length(prefix);
  // Recorded before the check, so a refused length still shows in the evidence; a prefix
  // announcing 0 gives frame_bytes 4 with announced 0.
  evidence.announced_body_bytes = length;
  if (length == 0 || length > MAX_FRAME_BODY) {
    return std::unexpected(TransferFailure{evidence, Error::malformed("invalid frame length")});
  }
  // The buffer is allocated only after the bound check, so it never exceeds MAX_FRAME_BODY bytes.
  std::string body(length, '\0');
  if (auto ok = read_exact_metered(stream, body, deadline, evidence.frame_bytes); !ok) {
    return std::unexpected(TransferFailure{evidence, ok.error()});
  }
  // The digest is set only here, once the whole body is in hand.
  evidence.sha256 = sha256(body);
  return ReceivedFrame{std::move(evidence), std::move(body)};
}

[[nodiscard]] std::expected<FrameEvidence, TransferFailure> metered_write_frame(
    int stream, std::string_view body, Deadline deadline) {
  FrameEvidence evidence;
  // A body this large could not be announced in the 32-bit prefix. The check comes before the
  // digest and before any send, so the failure's evidence is entirely empty.
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(TransferFailure{evidence, Error::malformed("frame limit")});
  }
  // The announced length and the digest are filled in before the first send, so every write
  // failure after this point still reports them.
  evidence.announced_body_bytes = body.size();
  evidence.sha256 = sha256(body);
  const auto prefix = encode_length(static_cast<std::uint32_t>(body.size()));
  // The prefix goes out first and then the body, both counted into frame_bytes, so a successful
  // write ends with 4 + N.
  for (const std::string_view part : {std::string_view(prefix.data(), prefix.size()), body}) {
    if (auto ok = send_all_before(stream, part, deadline, WRITE_LATE, evidence.frame_bytes); !ok) {
      return std::unexpected(TransferFailure{evidence, ok.error()});
    }
  }
  return evidence;
}

}  // namespace corvane_manager_network_lab
