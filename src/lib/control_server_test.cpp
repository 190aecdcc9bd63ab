#include "lib/control_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "durable/unique_fd.h"

namespace corvane_manager_resident_lab {
namespace {

using corvane_manager_ha_lab::durable::UniqueFd;

// One control exchange over a socket pair: the client half sends `request`
// and shuts down its sending side before the server half is served.
std::string exchange(const std::string& request, const ControlContext& context) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return "<socketpair>";
  UniqueFd client(pair[0]);
  UniqueFd server(pair[1]);
  if (::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return "<send>";
  }
  ::shutdown(client.get(), SHUT_WR);
  if (!serve_control_connection(server.get(), Clock::now(), context)) return "<serve>";
  server.reset();
  std::string response;
  char buffer[4096];
  for (ssize_t got; (got = ::recv(client.get(), buffer, sizeof buffer, 0)) > 0;) {
    response.append(buffer, static_cast<std::size_t>(got));
  }
  return response;
}

TEST(ControlServer, AnswersLongerThanTheBoundAreReplaced) {
  Configuration configuration;
  configuration.observation_writer_uid = ::geteuid();
  auto shared = std::make_shared<Shared>(PeerEntries{});
  AppendWorkers pending;
  std::size_t length = 0;
  const AppendBody body = [&](const Configuration&, const AppendObservationRequest&) {
    return AppendCompletion{AppendStored{std::string(length, 'x')}};
  };
  const ControlContext context{configuration, shared, pending, body};
  const std::string append =
      R"({"operation":"append_observation","operation_id":"op","scope":"s","subject":"d",)"
      R"("value":"v"})";

  length = 32'768;
  EXPECT_EQ(exchange(append, context), std::string(32'768, 'x'));
  length = 32'769;
  EXPECT_EQ(exchange(append, context), R"({"error":"control response exceeds bound"})");
}

TEST(ControlServer, ShutdownSetsTheStopFlagAndSaysSo) {
  Configuration configuration;
  auto shared = std::make_shared<Shared>(PeerEntries{});
  AppendWorkers pending;
  const AppendBody unused;
  const ControlContext context{configuration, shared, pending, unused};
  EXPECT_EQ(exchange(R"({"operation":"status","x":1})", context),
            R"({"error":"invalid typed control request"})");
  EXPECT_FALSE(shared->stop.load());
  EXPECT_EQ(exchange(R"(["shutdown"])", context), R"({"shutdown_requested":true})");
  EXPECT_TRUE(shared->stop.load());
}

// A client that sends far more than the bound before it shuts down its
// sending side still gets the bound document and then a clean end of stream,
// not a reset that could swallow the answer.
TEST(ControlServer, AnOversizedRequestEndsCleanlyAfterTheBoundDocument) {
  Configuration configuration;
  auto shared = std::make_shared<Shared>(PeerEntries{});
  AppendWorkers pending;
  const AppendBody unused;
  const ControlContext context{configuration, shared, pending, unused};

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd client(pair[0]);
  UniqueFd server(pair[1]);
  const timeval wait{5, 0};
  ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait), 0);

  bool sent_all = false;
  std::string answer;
  int ended_with = -1;  // 0 for a clean end of stream, else the receive's errno
  std::thread peer([&] {
    const std::string request(100'000, '[');
    std::string_view rest = request;
    while (!rest.empty()) {
      const ssize_t sent = ::send(client.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    sent_all = rest.empty();
    ::shutdown(client.get(), SHUT_WR);
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::recv(client.get(), buffer, sizeof buffer, 0);
      if (got > 0) {
        answer.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      ended_with = got == 0 ? 0 : errno;
      return;
    }
  });
  EXPECT_TRUE(serve_control_connection(server.get(), Clock::now(), context));
  server.reset();
  peer.join();

  EXPECT_TRUE(sent_all);
  EXPECT_EQ(answer, BOUND_EXCEEDED);
  EXPECT_EQ(ended_with, 0);
}

}  // namespace
}  // namespace corvane_manager_resident_lab
