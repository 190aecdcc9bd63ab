#include "lib/control_server.h"

#include <sys/socket.h>

#include <cerrno>

#include "durable/receipt.h"
#include "lib/status.h"
#include "os_error.h"
#include "socket_io.h"

namespace corvane_manager_resident_lab {

namespace {

namespace net = corvane_manager_network_lab;
using corvane_manager_ha_lab::durable::os_error_text;

std::unexpected<std::string> os_failure() { return std::unexpected(os_error_text(errno)); }

// The six checks of an append request, in order; any failure refuses it
// with the same answer, whichever check it was.
bool append_acceptable(int connection, const AppendObservationRequest& request,
                       const Configuration& configuration) {
  if (!validate_control_token(request.operation_id)) return false;
  if (corvane_manager_ha_lab::durable::is_network_operation_id(request.operation_id)) return false;
  if (!validate_control_scope(request.scope)) return false;
  if (!validate_control_token(request.subject)) return false;
  if (request.value.empty() || request.value.size() > 4096) return false;
  const auto uid = peer_uid(connection);
  return uid && *uid == configuration.observation_writer_uid;
}

}  // namespace

std::expected<std::string, std::string> read_control_request(int connection,
                                                             Clock::time_point deadline) {
  std::string request;
  char buffer[CONTROL_READ_CHUNK];
  for (;;) {
    auto got = net::receive_before(connection, buffer, deadline, "deadline passed");
    if (!got) return std::unexpected(got.error().text());
    if (*got == 0) return request;
    request.append(buffer, *got);
    if (request.size() > CONTROL_BOUND) return std::unexpected(std::string("request too long"));
  }
}

std::expected<void, std::string> write_control(int connection, std::string_view bytes,
                                               Clock::time_point deadline, bool late_ok) {
  while (!bytes.empty()) {
    auto sent = net::send_before(connection, bytes, deadline, "deadline passed");
    if (!sent && late_ok && Clock::now() >= deadline) {
      const ssize_t late =
          ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (late > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(late));
        continue;
      }
    }
    if (!sent) return std::unexpected(sent.error().text());
    if (*sent == 0) return std::unexpected(std::string("connection accepted no bytes"));
    bytes.remove_prefix(*sent);
  }
  return {};
}

std::expected<uid_t, std::string> peer_uid(int connection) {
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
  if (std::holds_alternative<StatusRequest>(control->request)) {
    return status_response(context.configuration, *context.shared, Clock::now());
  }
  if (std::holds_alternative<ShutdownRequest>(control->request)) {
    context.shared->stop.store(true);
    return std::string(SHUTDOWN_REQUESTED);
  }
  const auto& append = std::get<AppendObservationRequest>(control->request);
  if (!append_acceptable(connection, append, context.configuration)) {
    return std::string(APPEND_REFUSED);
  }
  return start_append_observation(context.configuration, context.shared, append, deadline,
                                  context.pending_appends, context.append_body);
}

std::expected<void, std::string> serve_control_connection(int connection,
                                                          Clock::time_point accepted_at,
                                                          const ControlContext& context) {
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
