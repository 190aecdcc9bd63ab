#include "lib/control_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "socket_test_support.h"
#include "unique_fd.h"

namespace corvane_manager_resident_lab {
namespace {

using corvane_manager_ha_lab::durable::UniqueFd;
using namespace corvane_manager_network_lab::testing_support;

// What serving needs besides the socket, for requests that start no append.
struct NoAppends {
  Configuration configuration;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>(PeerEntries{});
  AppendWorkers pending;
  AppendBody body;

  ControlContext context() { return ControlContext{configuration, shared, pending, body}; }
};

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
  NoAppends daemon;
  EXPECT_EQ(exchange(R"({"operation":"status","x":1})", daemon.context()),
            R"({"error":"invalid typed control request"})");
  EXPECT_FALSE(daemon.shared->stop.load());
  EXPECT_EQ(exchange(R"(["shutdown"])", daemon.context()), R"({"shutdown_requested":true})");
  EXPECT_TRUE(daemon.shared->stop.load());
}

// A client that sends far more than the bound before it shuts down its
// sending side still gets the bound document and then a clean end of stream,
// not a reset that could swallow the answer.
TEST(ControlServer, AnOversizedRequestEndsCleanlyAfterTheBoundDocument) {
  NoAppends daemon;
  auto [client, server] = socket_pair();
  bool sent_all = false;
  Received answer;
  std::thread peer([&client, &sent_all, &answer] {
    sent_all = send_all(client.get(), std::string(100'000, '['));
    ::shutdown(client.get(), SHUT_WR);
    answer = read_to_end(client.get());
  });
  EXPECT_TRUE(serve_control_connection(server.get(), Clock::now(), daemon.context()));
  server.reset();
  peer.join();

  EXPECT_TRUE(sent_all);
  EXPECT_EQ(answer.bytes, BOUND_EXCEEDED);
  EXPECT_EQ(answer.ended_with, 0);
}

// Past the deadline only a ready answer to a whole request may still go
// out, and only if the socket takes it at once.
TEST(ControlServer, AnAnswerJustPastTheDeadlineGoesOutOnlyWhenAllowed) {
  const std::string answer = R"({"error":"append_observation_uncertain"})";
  for (const bool late_ok : {false, true}) {
    auto [client, server] = socket_pair();
    bound_test_socket(client.get());
    const auto passed = Clock::now() - std::chrono::milliseconds(5);
    const auto written = write_control(server.get(), answer, passed, late_ok);
    EXPECT_EQ(written.has_value(), late_ok);
    ::shutdown(server.get(), SHUT_WR);
    EXPECT_EQ(read_to_end(client.get()).bytes, late_ok ? answer : "") << late_ok;
  }
}

}  // namespace
}  // namespace corvane_manager_resident_lab
