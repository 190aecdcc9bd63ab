// The control client, the real corvane-managerctl binary, against a fake
// control socket that answers with scripted bytes: it prints only a whole
// answer, reports a missing or cut one on standard error with exit status 3
// and an error document with 4, keeps to its --timeout, and sends the
// request its command and flags declare.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/socket_address.h"
#include "resident_fixture.h"

namespace corvane_tests {
namespace {

using Clock = std::chrono::steady_clock;

// What the fake control socket does with its one connection: it reads the
// request to its end (unless it hangs up at once), writes `answer`, and keeps
// the connection open for `hold` or until the client goes.
struct Script {
  bool hangs_up_at_once = false;
  std::string answer;
  std::chrono::milliseconds hold{0};
};

// A control socket in a fresh directory that serves one connection by its
// script.
class FakeControlSocket {
 public:
  explicit FakeControlSocket(Script script)
      : path_(dir_.path() + "/control.sock"),
        listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    auto address = corvane_manager_network_lab::UnixSocketAddress::at(path_);
    EXPECT_TRUE(address);
    EXPECT_EQ(::bind(listener_.get(), address->get(), address->size()), 0);
    EXPECT_EQ(::listen(listener_.get(), 1), 0);
    server_ = std::thread([this, script = std::move(script)] { serve(script); });
  }
  ~FakeControlSocket() {
    if (server_.joinable()) server_.join();
  }

  const std::string& path() const { return path_; }

  // What the client sent; once the client has ended.
  std::string request() {
    if (server_.joinable()) server_.join();
    return request_;
  }

 private:
  void serve(const Script& script) {
    pollfd waiting{listener_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, 20'000) != 1) return;  // the client never came
    const UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    corvane_manager_network_lab::testing_support::bound_test_socket(connection.get());
    if (script.hangs_up_at_once) return;
    request_ = read_to_end(connection.get());
    send_all(connection.get(), script.answer);
    // Asking for no event still reports the client's close as a hang-up.
    pollfd gone{connection.get(), 0, 0};
    ::poll(&gone, 1, static_cast<int>(script.hold.count()));
  }

  TempDir dir_;
  std::string path_;
  UniqueFd listener_;
  std::string request_;
  std::thread server_;
};

const std::string FRAGMENT = R"({"kind":"resident_observation","replica_id":"r)";
const std::string ERROR_DOCUMENT = R"({"error":"status_unavailable"})";

TEST(ControlClient, PrintsNothingButAWholeAnswer) {
  struct Case {
    const char* what;
    Script script;
    std::optional<std::string> error;  // how standard error begins; none: the answer is printed
    int status = 3;
  };
  const std::vector<Case> cases = {
      {"hangs up unread", {true, "", 0ms}, ""},
      {"closes at once", {false, "", 0ms}, "no answer from the daemon"},
      {"cut short",
       {false, FRAGMENT, 300ms},
       "the answer was cut short or is not JSON (46 bytes): "},
      {"stalls past the wait", {false, FRAGMENT, 30s}, "no whole answer within 10 seconds"},
      {"whole", {false, FRAGMENT + R"(1"})", 300ms}, std::nullopt, 0},
      {"an error document", {false, ERROR_DOCUMENT, 0ms}, std::nullopt, 4},
  };
  for (const auto& c : cases) {
    FakeControlSocket daemon(c.script);
    const auto started = Clock::now();
    const Outcome outcome = run_binary(CTL_BINARY, {"--socket", daemon.path(), "status"});
    const auto took = Clock::now() - started;
    if (!c.script.hangs_up_at_once) {
      EXPECT_EQ(daemon.request(), R"({"operation":"status"})") << c.what;
    }
    EXPECT_EQ(outcome.status, c.status) << c.what;
    if (!c.error) {
      EXPECT_EQ(outcome.out, c.script.answer + "\n") << c.what;
      EXPECT_EQ(outcome.err, "") << c.what;
      continue;
    }
    EXPECT_EQ(outcome.out, "") << c.what;
    EXPECT_TRUE(outcome.err.starts_with("corvane-managerctl: " + *c.error))
        << c.what << ": " << outcome.err;
    EXPECT_LT(took, 20s) << c.what;
  }
}

// --timeout bounds the whole run, the connection's wait included, and the
// message names the time it was given.
TEST(ControlClient, GivesUpAtItsTimeout) {
  for (const auto& [timeout, message] :
       {std::pair{"0.5", "within 0.5 seconds"}, std::pair{"1", "within 1 seconds"}}) {
    FakeControlSocket daemon({false, FRAGMENT, 30s});
    const auto started = Clock::now();
    const Outcome outcome =
        run_binary(CTL_BINARY, {"--timeout", timeout, "--socket", daemon.path(), "status"});
    const auto took = Clock::now() - started;
    EXPECT_EQ(outcome.status, 3);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "corvane-managerctl: no whole answer " + std::string(message) + "\n");
    EXPECT_GE(took, std::chrono::milliseconds(std::string(timeout) == "1" ? 1000 : 500));
    EXPECT_LT(took, 5s) << timeout;
  }
}

// The commands that read the answer print nothing but what they render: an
// error document or an answer of another shape goes to standard error.
TEST(ControlClient, TableAndMetricsPrintNothingButTheirRendering) {
  struct Case {
    std::string command;
    std::string answer;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"--table", ERROR_DOCUMENT, 4, "the daemon answered " + ERROR_DOCUMENT},
      {"metrics", ERROR_DOCUMENT, 4, "the daemon answered " + ERROR_DOCUMENT},
      {"--table", R"({"shutdown_requested":true})", 3,
       "the answer to status is not the document expected: "},
      {"metrics", "[]", 3, "the answer to status is not the document expected: "},
      {"metrics", "", 3, "no answer from the daemon"},
  };
  for (const auto& c : cases) {
    FakeControlSocket daemon({false, c.answer, 0ms});
    std::vector<std::string> arguments = {"--socket", daemon.path()};
    if (c.command == "--table") {
      arguments.insert(arguments.end(), {"status", "--table"});
    } else {
      arguments.push_back(c.command);
    }
    const Outcome outcome = run_binary(CTL_BINARY, arguments);
    EXPECT_EQ(daemon.request(), R"({"operation":"status"})") << c.command;
    EXPECT_EQ(outcome.status, c.status) << c.command << " " << c.answer;
    EXPECT_EQ(outcome.out, "") << c.command << " " << c.answer;
    EXPECT_TRUE(outcome.err.starts_with("corvane-managerctl: " + c.error)) << outcome.err;
  }
}

// Commands and flags come from the control requests' declarations; "append"
// stands for "append_observation"; flags and the command go in any order.
TEST(ControlClient, SendsTheRequestItsCommandDeclares) {
  const std::string append =
      R"({"operation":"append_observation","operation_id":"op-1","scope":"site/r1",)"
      R"("subject":"door","value":"open"})";
  struct Case {
    std::vector<std::string> arguments;  // besides --socket
    std::string request;
  };
  const std::vector<Case> cases = {
      {{"status"}, R"({"operation":"status"})"},
      {{"shutdown"}, R"({"operation":"shutdown"})"},
      {{"append_observation", "--operation-id", "op-1", "--scope", "site/r1", "--subject", "door",
        "--value", "open"},
       append},
      {{"--value", "open", "--subject", "door", "append", "--scope", "site/r1", "--operation-id",
        "op-1"},
       append},
  };
  for (const auto& c : cases) {
    FakeControlSocket daemon({false, R"({"ok":true})", 0ms});
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--socket", daemon.path()});
    const Outcome outcome = run_binary(CTL_BINARY, arguments);
    EXPECT_EQ(daemon.request(), c.request) << c.arguments[0];
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "{\"ok\":true}\n");
  }
}

TEST(ControlClient, RefusesCommandLinesItsDeclarationsDoNotAllow) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--socket", "/s"}, "a command is required"},
      {{"status"}, "--socket required"},
      {{"--socket", "/s", "stat"}, R"(unknown command "stat")"},
      {{"--socket", "/s", "Status"}, R"(unknown command "Status")"},
      {{"--socket", "/s", "status", "shutdown"}, "only one command per run"},
      {{"--socket", "/s", "status", "--value", "v"}, "--value is not a flag of status"},
      {{"--socket", "/s", "append", "--operation-id", "op", "--scope", "s", "--subject", "d"},
       "append_observation needs --value"},
      {{"--socket", "/s", "append", "--operation", "x"},
       "--operation is not a flag of append_observation"},
      {{"--socket", "/s", "status", "--socket", "/t"}, "--socket given twice"},
      {{"--socket", "/s", "status", "--scope"}, "--scope needs a value"},
      {{"--socket", "/s", "--timeout", "soon", "status"},
       R"(--timeout needs seconds above 0 and at most 86400, with at most 3 decimals, not "soon")"},
      {{"--socket", "/s", "shutdown", "--table"}, "--table is not a flag of shutdown"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = run_binary(CTL_BINARY, c.arguments);
    EXPECT_EQ(outcome.status, 2) << c.error;
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(outcome.err.starts_with("corvane-managerctl: " + c.error + "\n\nusage:"))
        << outcome.err;
  }
}

// --help alone lists every command and the exit statuses; after a command it
// is that command's usage. Either way nothing is sent and the status is 0.
TEST(ControlClient, PrintsHelpForTheProgramAndEachCommand) {
  struct Case {
    std::vector<std::string> arguments;
    std::string begins;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{"--help"},
       "usage: corvane-managerctl --socket PATH [--timeout SECONDS] COMMAND [FLAGS]\n",
       {"\n  status [--table]\n", "\n  shutdown\n",
        "\n  append_observation --operation-id VALUE --scope VALUE --subject VALUE --value "
        "VALUE [--exclusive-resource VALUE] [--active-claim VALUE]\n",
        "\n       corvane-managerctl keygen | init-group | report ...", "(also \"append\")",
        "\n  metrics\n", "\n  --timeout SECONDS ", "\n  3  no whole answer",
        "\n  4  the daemon answered with an error document"}},
      {{"status", "--help"},
       "usage: corvane-managerctl --socket PATH [--timeout SECONDS] status [--table]\n",
       {"\n  --table\n", "\nExit status:\n"}},
      {{"-h", "append", "--socket", "/s"},
       "usage: corvane-managerctl --socket PATH [--timeout SECONDS] append_observation "
       "--operation-id VALUE",
       {"\n  --subject VALUE", "(also \"append\")"}},
      {{"metrics", "--help"},
       "usage: corvane-managerctl --socket PATH [--timeout SECONDS] metrics\n",
       {"Prometheus"}},
  };
  for (const auto& c : cases) {
    const Outcome help = run_binary(CTL_BINARY, c.arguments);
    EXPECT_EQ(help.status, 0) << c.begins;
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(help.out.starts_with(c.begins)) << help.out;
    for (const std::string& line : c.lines) {
      EXPECT_NE(help.out.find(line), std::string::npos) << c.begins << ": " << line;
    }
  }
}

}  // namespace
}  // namespace corvane_tests
