/*
 * Carries out one control exchange. `ask_daemon` opens a fresh Unix stream socket per call and
 * bounds the connect by a send timeout set to the time left. It sends the whole request and shuts
 * down the write side, then reads to end of stream, up to CONTROL_BOUND bytes, and parses the
 * bytes as JSON. Every wait is measured against the single `Limit` deadline. `late` and `failed`
 * turn any failure that ends after that deadline into one message naming the time allowed. The
 * descriptor is owned by UniqueFd and closed on every return path.
 */
#include "ctl/exchange.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "lib/control.h"
#include "lib/socket_address.h"
#include "os_error.h"
#include "socket_io.h"
#include "unique_fd.h"

namespace corvane_manager_resident_lab::ctl {

namespace {

namespace json = corvane_manager_ha_lab::json;
namespace net = corvane_manager_network_lab;
using corvane_manager_ha_lab::durable::os_error_text;
using corvane_manager_ha_lab::durable::UniqueFd;

// Names the time the run was given, not the time left: with `allowed` at 2250 ms it reads "no
// whole answer within 2.25 seconds".
std::unexpected<std::string> late(const Limit& limit) {
  return std::unexpected("no whole answer within " + seconds_text(limit.allowed) + " seconds");
}

// Why a step of the exchange failed: the deadline once it has passed,
// otherwise the step's own error.
std::unexpected<std::string> failed(std::string_view step, const net::Error& error,
                                    const Limit& limit) {
  // The clock is checked rather than the error, so any send or receive failure that ends after the
  // deadline is reported as lateness.
  if (Clock::now() >= limit.deadline) return late(limit);
  return std::unexpected(std::string(step) + ": " + error.text());
}

}  // namespace

// Only top-level members count, and any value of "error", null included, marks a refusal. A nested
// "error", or a string or array holding the word, does not.
bool Answer::is_error() const {
  if (!document.is(json::Kind::Object)) return false;
  for (const json::Member& m : document.members) {
    if (m.name == "error") return true;
  }
  return false;
}

std::string seconds_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  // Whole seconds come first, and a nonzero remainder in milliseconds follows as a fraction.
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Adding 1000 and dropping the first digit pads the remainder to three digits: 50 ms gives
    // "1050", then "050", trimmed to "05", so 2050 ms reads "2.05". The remainder is nonzero, so
    // trimming always stops at a digit.
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

std::expected<Answer, std::string> ask_daemon(const std::string& socket_path,
                                              const std::string& request, const Limit& limit) {
  const std::string cannot_connect = "cannot connect to " + socket_path;
  // Building the address can fail before any socket exists, and that is reported as a failure to
  // connect.
  auto address = net::UnixSocketAddress::at(socket_path);
  if (!address) return std::unexpected(cannot_connect + ": " + address.error().text());
  const UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connection.valid()) return std::unexpected("socket: " + os_error_text(errno));
  const int fd = connection.get();
  // A daemon whose listen queue is full keeps the connect waiting for as
  // long as the send timeout allows.
  const auto left = limit.deadline - Clock::now();
  // With no time left, no connect is tried.
  if (left <= Clock::duration::zero()) return late(limit);
  if (auto ok = net::set_timeout(fd, net::SocketTimeout::Send, left); !ok) {
    return std::unexpected("setsockopt: " + ok.error().text());
  }
  if (::connect(fd, address->get(), address->size()) != 0) {
    // Under the send timeout, a connect kept waiting past it fails with EAGAIN or EINPROGRESS, and
    // both are reported as lateness.
    if (errno == EAGAIN || errno == EINPROGRESS) return late(limit);
    return std::unexpected(cannot_connect + ": " + os_error_text(errno));
  }
  std::uint64_t sent = 0;
  if (auto ok = net::send_all_before(fd, request, limit.deadline, "deadline passed", sent); !ok) {
    return failed("cannot send the request", ok.error(), limit);
  }
  // Shutting down the write side marks the end of the request on the stream, while the read side
  // stays open for the answer.
  if (::shutdown(fd, SHUT_WR) != 0) return std::unexpected("shutdown: " + os_error_text(errno));
  std::array<char, 4096> buffer;
  // Reads through the 4096-byte buffer until end of stream. The reader is given CONTROL_BOUND as
  // the size bound and the same deadline.
  auto answer =
      net::receive_to_end_before(fd, buffer, CONTROL_BOUND, limit.deadline, "deadline passed");
  if (!answer) return failed("cannot read the answer", answer.error(), limit);
  // A daemon that closes without writing anything is told apart from one whose answer does not
  // parse.
  if (answer->empty()) return std::unexpected(std::string("no answer from the daemon"));
  auto document = json::parse(*answer);
  if (!document) {
    // An answer cut off mid-document fails to parse, and its byte count is given to help tell a
    // cut answer from one that is not JSON.
    return std::unexpected("the answer was cut short or is not JSON (" +
                           std::to_string(answer->size()) + " bytes): " + document.error().text());
  }
  // Both the raw bytes and the parsed document are kept, so the exact text the daemon wrote stays
  // available.
  return Answer{std::move(*answer), std::move(*document)};
}

}  // namespace corvane_manager_resident_lab::ctl
