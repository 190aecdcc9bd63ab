// A control request far over the size bound, sent to the real daemon: the
// client must read the bound document and then a clean end of stream, even
// though the daemon stopped reading long before the request ended.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "durable/unique_fd.h"
#include "process.h"
#include "socket_test_support.h"

namespace corvane_tests {
namespace {

using namespace std::chrono_literals;
using corvane_manager_ha_lab::durable::UniqueFd;
using namespace corvane_manager_network_lab::testing_support;

const std::string BOUND = R"({"error":"control request bound exceeded"})";

// A daemon of a one-replica group in a fresh private directory.
class ControlBound : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string state = dir_.path() + "/state";
    const std::string run = dir_.path() + "/run";
    const std::string config = dir_.path() + "/config.json";
    socket_ = run + "/control.sock";
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    write_file(config, R"({"network":{"replica_id":"solo","database_path":")" + state +
                           R"(/manager.sqlite3","manager":{"logical_manager_id":"lm",)"
                           R"("replicas":[{"replica_id":"solo","host_id":"h"}],"grants":[]},)"
                           R"("bind":")" +
                           unused_loopback_address().text() +
                           R"(","peers":[]},"control_socket":")" + socket_ +
                           R"(","observation_writer_uid":)" + std::to_string(::geteuid()) +
                           R"(,"interval_ms":1000,"max_backoff_ms":8000,"incoming_workers":1})");
    daemon_ = std::make_unique<BackgroundProcess>(
        CORVANE_MANAGERD_BINARY,
        std::vector<std::string>{"--config", config, "--state-dir", state, "--runtime-dir", run},
        std::map<std::string, std::optional<std::string>>{
            {"CORVANE_MANAGER_NETWORK_MODE", "authenticated-static-peers"}});
    const auto end = std::chrono::steady_clock::now() + 10s;
    struct stat status {};
    while (::lstat(socket_.c_str(), &status) != 0 && daemon_->running() &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(S_ISSOCK(status.st_mode)) << "control socket did not appear";
  }

  // Sends all of `request`, shuts down the sending side and reads until the
  // daemon's side ends; every call is bounded by 10 seconds.
  Received ask(const std::string& request, bool& sent_all) {
    const UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_.data(), socket_.size());
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return Received{};
    }
    bound_test_socket(client.get());
    sent_all = send_all(client.get(), request);
    ::shutdown(client.get(), SHUT_WR);
    return read_to_end(client.get());
  }

  Received ask(const std::string& request) {
    bool sent_all = false;
    return ask(request, sent_all);
  }

  TempDir dir_;
  std::string socket_;
  std::unique_ptr<BackgroundProcess> daemon_;
};

TEST_F(ControlBound, OversizedRequestsGetTheBoundDocumentAndACleanEnd) {
  for (const std::size_t size : {32'769u, 33'000u, 100'000u}) {
    bool sent_all = false;
    const Received answer = ask(std::string(size, '['), sent_all);
    EXPECT_TRUE(sent_all) << size;
    EXPECT_EQ(answer.bytes, BOUND) << size;
    EXPECT_EQ(answer.ended_with, 0) << size << ": " << std::strerror(answer.ended_with);
  }
  // The daemon goes on serving, and stops when told.
  EXPECT_TRUE(ask(R"({"operation":"status"})").bytes.starts_with(R"({"kind":)"));
  const Received stopped = ask(R"({"operation":"shutdown"})");
  EXPECT_EQ(stopped.bytes, R"({"shutdown_requested":true})");
  EXPECT_EQ(stopped.ended_with, 0);
  const auto outcome = daemon_->wait(10s);
  ASSERT_TRUE(outcome) << "daemon did not stop";
  EXPECT_EQ(outcome->status, 0);
  EXPECT_EQ(outcome->err, "");
}

}  // namespace
}  // namespace corvane_tests
