#include "lib/control_server.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <variant>

#include "durable/receipt.h"
#include "lib/status.h"
#include "os_error.h"
#include "socket_io.h"

namespace corvane_manager_resident_lab {

namespace {

namespace net = corvane_manager_network_lab;
using corvane_manager_ha_lab::durable::os_error_text;

std::unexpected<std::string> os_failure() { return std::unexpected(os_error_text(errno)); }

// The checks of an append request, in order; any failure refuses it with
// the same answer, whichever check it was. A resource is named like a
// subject.
bool append_acceptable(int connection, const AppendObservationRequest& request,
                       const Configuration& configuration) {
  if (!validate_control_token(request.operation_id)) return false;
  if (corvane_manager_ha_lab::durable::is_network_operation_id(request.operation_id)) return false;
  if (!validate_control_scope(request.scope)) return false;
  if (!validate_control_token(request.subject)) return false;
  if (request.value.empty() || request.value.size() > 4096) return false;
  if (request.exclusive_resource && !validate_control_token(*request.exclusive_resource)) {
    return false;
  }
  const auto uid = peer_uid(connection);
  return uid && *uid == configuration.observation_writer_uid;
}

// The answer to each kind of request; one overload per operation, so a new
// operation cannot go unanswered.
struct Dispatch {
  int connection;
  Clock::time_point deadline;
  const ControlContext& context;

  std::string operator()(const StatusRequest&) const {
    return status_response(context.configuration, *context.shared, Clock::now());
  }

  std::string operator()(const ShutdownRequest&) const {
    context.shared->stop.store(true);
    return std::string(SHUTDOWN_REQUESTED);
  }

  std::string operator()(const ScrubStatusRequest&) const {
    return corvane_manager_ha_lab::json::to_json(context.shared->scrubs.status());
  }

  std::string operator()(const AppendObservationRequest& append) const {
    if (!append_acceptable(connection, append, context.configuration)) {
      return std::string(APPEND_REFUSED);
    }
    return start_append_observation(context.configuration, context.shared, append, deadline,
                                    context.pending_appends, context.append_body);
  }
};

}  // namespace

[[nodiscard]] std::expected<std::string, std::string> read_control_request(
    int connection, Clock::time_point deadline) {
  std::array<char, CONTROL_READ_CHUNK> buffer;
  auto request =
      net::receive_to_end_before(connection, buffer, CONTROL_BOUND, deadline, "deadline passed");
  if (!request) return std::unexpected(request.error().text());
  return std::move(*request);
}

[[nodiscard]] std::expected<void, std::string> write_control(int connection, std::string_view bytes,
                                                             Clock::time_point deadline,
                                                             bool late_ok) {
  std::uint64_t sent = 0;
  auto written = net::send_all_before(connection, bytes, deadline, "deadline passed", sent);
  if (!written && late_ok && Clock::now() >= deadline) {
    written = net::send_all_now(connection, bytes.substr(sent));
  }
  if (!written) return std::unexpected(written.error().text());
  return {};
}

[[nodiscard]] std::expected<uid_t, std::string> peer_uid(int connection) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return os_failure();
  }
  return credentials.uid;
}

std::string control_response(int connection, std::string_view request, Clock::time_point deadline,
                             const ControlContext& context) {
  auto control = Control::parse(request);
  if (!control) return std::string(INVALID_REQUEST);
  return std::visit(Dispatch{connection, deadline, context}, control->request);
}

[[nodiscard]] std::expected<void, std::string> serve_control_connection(
    int connection, Clock::time_point accepted_at, const ControlContext& context) {
  const Clock::time_point deadline = accepted_at + CONTROL_DEADLINE;
  for (const auto which : {net::SocketTimeout::Receive, net::SocketTimeout::Send}) {
    if (auto ok = net::set_timeout(connection, which, CONTROL_DEADLINE); !ok) {
      return std::unexpected(ok.error().text());
    }
  }

  auto request = read_control_request(connection, deadline);
  std::string response = request ? control_response(connection, *request, deadline, context)
                                 : std::string(BOUND_EXCEEDED);
  if (response.size() > CONTROL_BOUND) response = std::string(RESPONSE_TOO_LONG);
  // The client learns nothing more if the answer cannot be written.
  // Only the answer to a whole request may go out just after the deadline;
  // a request that was not finished in time gets nothing.
  (void)write_control(connection, response, deadline, request.has_value());
  // A request cut short at the bound leaves bytes unread; closing over them
  // would reset the connection and could cost the client the answer.
  net::shut_down_and_drain(connection, deadline);
  return {};
}

}  // namespace corvane_manager_resident_lab
