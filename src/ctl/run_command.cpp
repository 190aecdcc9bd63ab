/*
 * Carries out one ctl command against the daemon. `metrics` and `status --table` fetch typed
 * documents through ask_for and render them. Every other command sends the invocation's control
 * request as it is and echoes the answer. All requests of one command share a single limit, taken
 * once at the start. A failure before printing goes to err with the program prefix and sets the
 * exit status. Output is written only when complete, and the flush is checked, so a failed write
 * exits OUTPUT_FAILED.
 */
#include "ctl/run_command.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "ctl/exchange.h"
#include "ctl/metrics.h"
#include "ctl/status_table.h"
#include "json_record.h"
#include "lib/scrub.h"
#include "lib/status.h"

namespace corvane_manager_resident_lab::ctl {

namespace {

namespace json = corvane_manager_ha_lab::json;

const std::string PREFIX = "corvane-managerctl: ";

// Why a run ended without printing, and how the process exits.
struct Failure {
  ExitStatus status;
  std::string reason;
};

// Asks for the document of `operation` and reads it as T. An error document
// and an answer of another shape are failures too.
template <class T>
std::expected<T, Failure> ask_for(const Invocation& invocation, std::string_view operation,
                                  const Limit& limit) {
  // The operation name is quoted as a JSON string, so "status" gives {"operation":"status"}.
  const std::string request = R"({"operation":)" + json::quote(operation) + "}";
  auto answer = ask_daemon(invocation.socket, request, limit);
  // No answer at all, and an answer that does not read as T, both exit NO_ANSWER. Only an error
  // document from the daemon exits ERROR_ANSWER.
  if (!answer) return std::unexpected(Failure{NO_ANSWER, answer.error()});
  if (answer->is_error()) {
    return std::unexpected(Failure{ERROR_ANSWER, "the daemon answered " + answer->text});
  }
  auto document = json::read<T>(answer->document);
  if (!document) {
    return std::unexpected(
        Failure{NO_ANSWER, "the answer to " + std::string(operation) +
                               " is not the document expected: " + document.error().text()});
  }
  return std::move(*document);
}

// Wall-clock milliseconds since the epoch, handed to render_metrics.
std::uint64_t unix_now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::expected<std::string, Failure> metrics(const Invocation& invocation, const Limit& limit) {
  auto status = ask_for<Status>(invocation, "status", limit);
  if (!status) return std::unexpected(status.error());
  // Asked only after status has succeeded, and under the same limit as the first request.
  auto scrub = ask_for<ScrubStatus>(invocation, "scrub_status", limit);
  if (!scrub) return std::unexpected(scrub.error());
  return render_metrics(*status, *scrub, unix_now_ms());
}

std::expected<std::string, Failure> table(const Invocation& invocation, const Limit& limit) {
  auto status = ask_for<Status>(invocation, "status", limit);
  if (!status) return std::unexpected(status.error());
  return status_table(*status);
}

// Whether `out` took everything; else says so on `err`.
ExitStatus written(std::ostream& out, std::ostream& err, ExitStatus status) {
  // flush returns the stream, which tests false once this flush or any earlier write has failed.
  // So one check covers everything written.
  if (out.flush()) return status;
  err << PREFIX << "cannot write to standard output\n" << std::flush;
  return OUTPUT_FAILED;
}

// The request as the daemon reads it; the answer printed as it came, an
// error document included.
ExitStatus raw(const Invocation& invocation, const Limit& limit, std::ostream& out,
               std::ostream& err) {
  auto answer = ask_daemon(invocation.socket, json::to_json(*invocation.control), limit);
  if (!answer) {
    err << PREFIX << answer.error() << '\n' << std::flush;
    return NO_ANSWER;
  }
  out << answer->text << '\n';
  // The answer is printed even when it is an error document; only the exit status tells the two
  // apart.
  return written(out, err, answer->is_error() ? ERROR_ANSWER : ANSWERED);
}

}  // namespace

ExitStatus run_command(const Invocation& invocation, std::ostream& out, std::ostream& err) {
  const Limit limit = Limit::from_now(invocation.timeout);
  const std::string_view name = invocation.command->name;
  std::expected<std::string, Failure> printed;
  if (name == "metrics") {
    printed = metrics(invocation, limit);
  } else if (name == "status" && invocation.has("--table")) {
    printed = table(invocation, limit);
  } else {
    return raw(invocation, limit, out, err);
  }
  if (!printed) {
    err << PREFIX << printed.error().reason << '\n' << std::flush;
    return printed.error().status;
  }
  // Reached only after every request has succeeded, so out gets the whole rendering or nothing.
  out << *printed;
  return written(out, err, ANSWERED);
}

}  // namespace corvane_manager_resident_lab::ctl
