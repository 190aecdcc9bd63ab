// One exchange with a daemon's control socket: connect, send one request,
// end the sending side, read the answer to the end of the stream, all
// before one deadline. Only one whole JSON document counts as an answer.
//
// Stateless; each call uses a connection of its own.
#ifndef CORVANE_MANAGERD_CTL_EXCHANGE_H
#define CORVANE_MANAGERD_CTL_EXCHANGE_H

#include <chrono>
#include <expected>
#include <string>

#include "json_value.h"

namespace corvane_manager_resident_lab::ctl {

using Clock = std::chrono::steady_clock;

// A whole answer: its bytes as the daemon wrote them, and its document.
struct Answer {
  std::string text;
  corvane_manager_ha_lab::json::Value document;

  // {"error":...}: an object with a member "error" at its top.
  bool is_error() const;
};

// What the exchange is bounded by: `deadline`, and the time it was given,
// which the message about a missed deadline names.
struct Limit {
  Clock::time_point deadline;
  std::chrono::milliseconds allowed;

  static Limit from_now(std::chrono::milliseconds allowed) {
    return Limit{Clock::now() + allowed, allowed};
  }
};

// "10", "0.5", "2.25": a count of milliseconds as seconds, without trailing
// zeros.
std::string seconds_text(std::chrono::milliseconds duration);

// Sends `request` to the control socket at `socket_path` and reads the
// answer. The error says what went wrong, for standard error.
[[nodiscard]] std::expected<Answer, std::string> ask_daemon(const std::string& socket_path,
                                                            const std::string& request,
                                                            const Limit& limit);

}  // namespace corvane_manager_resident_lab::ctl

#endif
