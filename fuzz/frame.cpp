// Feeds arbitrary bytes to the frame reader as a peer's whole side of a
// connection and reads frames until one fails.
//
// Every frame read must be exactly the bytes announced by its prefix, with
// evidence that accounts for each byte that crossed; the failure that ends
// the stream must be the one its remaining bytes call for, with the bytes it
// consumed counted; and writing a received body again must give back the
// very bytes it was read from.
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "frame.h"
#include "fuzz_support.h"
#include "sha256.h"
#include "unique_fd.h"

namespace {

using corvane_fuzz::require;
using corvane_manager_ha_lab::durable::UniqueFd;
using namespace corvane_manager_network_lab;

std::pair<UniqueFd, UniqueFd> socket_pair() {
  int ends[2] = {-1, -1};
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

Deadline soon() { return Clock::now() + std::chrono::seconds(2); }

void send_all(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    require(sent > 0);
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::string receive_all(int socket) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
    require(got >= 0);
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

std::uint64_t prefix_value(std::string_view prefix) {
  std::uint64_t length = 0;
  for (const char byte : prefix) length = (length << 8) | static_cast<unsigned char>(byte);
  return length;
}

// Writing `body` as a frame sends exactly `original`, with the evidence the
// reader gave it.
void check_rewrite(std::string_view body, std::string_view original,
                   const FrameEvidence& read_evidence) {
  auto [ours, theirs] = socket_pair();
  auto written = metered_write_frame(ours.get(), body, soon());
  require(written.has_value());
  require(*written == read_evidence);
  ours.reset();
  require(receive_all(theirs.get()) == original);
}

// The failure that must end a stream whose unread part is `rest`.
void check_failure(std::string_view rest, const TransferFailure& failure) {
  const FrameEvidence& evidence = failure.evidence;
  require(!evidence.sha256);
  if (rest.empty()) {
    require(evidence.frame_bytes == 0 && !evidence.announced_body_bytes);
    require(failure.error.category == ErrorCategory::Unavailable);
    return;
  }
  require(failure.error.category == ErrorCategory::Malformed);
  if (rest.size() < FRAME_PREFIX_BYTES) {
    require(evidence.frame_bytes == rest.size() && !evidence.announced_body_bytes);
    require(failure.error.detail == "truncated frame");
    return;
  }
  const std::uint64_t announced = prefix_value(rest.substr(0, FRAME_PREFIX_BYTES));
  require(evidence.announced_body_bytes == announced);
  if (announced == 0 || announced > MAX_FRAME_BODY) {
    require(evidence.frame_bytes == FRAME_PREFIX_BYTES);
    require(failure.error.detail == "invalid frame length");
    return;
  }
  // A body cut short: every byte that came was counted.
  require(announced > rest.size() - FRAME_PREFIX_BYTES);
  require(evidence.frame_bytes == rest.size());
  require(failure.error.detail == "truncated frame");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = corvane_fuzz::input_text(data, size);
  auto [ours, theirs] = socket_pair();
  send_all(theirs.get(), input);
  theirs.reset();

  std::size_t offset = 0;
  for (;;) {
    const std::string_view rest = input.substr(offset);
    auto frame = metered_read_frame(ours.get(), soon());
    if (!frame) {
      check_failure(rest, frame.error());
      return 0;
    }
    const std::uint64_t length = frame->body.size();
    require(length >= 1 && length <= MAX_FRAME_BODY);
    require(frame->evidence.frame_bytes == FRAME_PREFIX_BYTES + length);
    require(frame->evidence.announced_body_bytes == length);
    require(prefix_value(rest.substr(0, FRAME_PREFIX_BYTES)) == length);
    require(frame->body == rest.substr(FRAME_PREFIX_BYTES, length));
    require(frame->evidence.sha256 == sha256(frame->body));
    check_rewrite(frame->body, rest.substr(0, FRAME_PREFIX_BYTES + length), frame->evidence);
    offset += FRAME_PREFIX_BYTES + length;
  }
}
