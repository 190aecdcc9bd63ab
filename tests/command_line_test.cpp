// The program's one-shot behaviour as a user sees it: version line, command
// line faults, the configuration check and its refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "process.h"

namespace corvane_tests {
namespace {

const std::string BINARY = CORVANE_MANAGERD_BINARY;
const std::string VALID_LINE =
    "{\"configuration_valid\":true,\"durable_store_checked\":false,\"network_started\":false}\n";

std::string example(const std::string& replica) {
  std::ifstream in(std::string(CORVANE_TESTDATA_DIR) + "/../examples/" + replica + ".json");
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The search resumes after the inserted text, so a replacement that contains its own pattern is
// not rewritten again: replacing "a" with "aa" in "a" gives "aa" and stops.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The example replica r1 laid out under a private temporary directory.
class ExampleReplica : public ::testing::Test {
 protected:
  // Both directories are made 0700 so the path checks pass, and the example's /tmp/corvane-demo/r1
  // prefix is pointed at the temporary directory; text_ keeps that baseline for the tests to alter
  // and restore.
  void SetUp() override {
    state_ = dir_.path() + "/state";
    run_ = dir_.path() + "/run";
    config_ = dir_.path() + "/config.json";
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(run_.c_str(), 0700), 0);
    text_ = replace_all(example("r1"), "/tmp/corvane-demo/r1", dir_.path());
    write_file(config_, text_);
  }

  // Index 3 is the --state-dir value, which PathChecksReachTheUser swaps for a symlink.
  std::vector<std::string> flags() const {
    return {"--config", config_, "--state-dir", state_, "--runtime-dir", run_, "--validate-config"};
  }

  // Every refusal has the same shape: status 1, nothing on standard output, and one line on
  // standard error.
  void expect_refused(const Outcome& outcome, const std::string& message) {
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "resident refused: " + message + "\n");
  }

  TempDir dir_;
  std::string state_, run_, config_, text_;
};

TEST(Program, PrintsItsVersionOnlyForTheSingleFlag) {
  const Outcome version = run_binary(BINARY, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "corvane-managerd 0.1.0\n");
  EXPECT_EQ(version.err, "");

  // --version with anything beside it is treated as an unknown argument, not as a version request.
  const Outcome mixed = run_binary(BINARY, {"--version", "--config", "/c"});
  EXPECT_EQ(mixed.status, 1);
  EXPECT_EQ(mixed.out, "");
  EXPECT_EQ(mixed.err, "resident refused: unknown or positional argument in flag mode\n");
}

// --help alone prints every form of the command line; beside anything else
// it is the unknown flag it always was.
TEST(Program, PrintsItsUsageOnlyForTheSingleFlag) {
  const Outcome help = run_binary(BINARY, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(
      help.out.starts_with("usage: corvane-managerd --config C --state-dir S "
                           "--runtime-dir R [--validate-config]\n"))
      << help.out;
  // Each form only has to appear somewhere in the usage text, so their order is free.
  for (const std::string form :
       {"\n       corvane-managerd --config C --state-dir S --inspect-store\n",
        "\n       corvane-managerd C\n", "\n       corvane-managerd --version\n",
        "\n       corvane-managerd --help\n", "CORVANE_MANAGER_NETWORK_MODE",
        "resident refused: <reason>\n"}) {
    EXPECT_NE(help.out.find(form), std::string::npos) << form;
  }

  // --help counts only as the sole argument; repeated, mixed with other flags, or written as -h,
  // it is refused like any unknown flag.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--help", "--config", "/c"},
        std::vector<std::string>{"--config", "/c", "--state-dir", "/s", "--help"},
        std::vector<std::string>{"--help", "--help"}, std::vector<std::string>{"-h"},
        std::vector<std::string>{"--help", "--version"}}) {
    const Outcome refused = run_binary(BINARY, arguments);
    EXPECT_EQ(refused.status, 1) << arguments[0];
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "resident refused: unknown or positional argument in flag mode\n");
  }
}

// A bare relative path is taken as the positional configuration and fails the absolute-path rule.
TEST(Program, ReportsGrammarFaultsOnOneLine) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "--config required"},
      {{"--config"}, "missing option value"},
      {{"--inspect-store"}, "--config required"},
      {{"--config", "c", "--inspect-store", "--runtime-dir", "r", "--state-dir", "s",
        "--validate-config"},
       "--inspect-store cannot be combined with --validate-config"},
      {{"relative.json"},
       "paths must be absolute without traversal, repeated separators or trailing separators"},
  };
  for (const auto& [arguments, message] : cases) {
    const Outcome outcome = run_binary(BINARY, arguments);
    EXPECT_EQ(outcome.status, 1) << message;
    EXPECT_EQ(outcome.out, "") << message;
    EXPECT_EQ(outcome.err, "resident refused: " + message + "\n");
  }
}

// Validation prints the same line whether the variable is absent, "disabled" or
// "authenticated-static-peers", since it reports network_started false.
TEST_F(ExampleReplica, ConfigurationCheckPrintsItsLineWhateverTheNetworkSwitch) {
  for (const std::optional<std::string>& mode :
       {std::optional<std::string>(), std::optional<std::string>("disabled"),
        std::optional<std::string>("authenticated-static-peers")}) {
    const Outcome outcome = run_binary(BINARY, flags(), {{"CORVANE_MANAGER_NETWORK_MODE", mode}});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, VALID_LINE);
    EXPECT_EQ(outcome.err, "");
  }
  // The value is matched with its case: "Disabled" is refused.
  expect_refused(run_binary(BINARY, flags(), {{"CORVANE_MANAGER_NETWORK_MODE", "Disabled"}}),
                 "unsupported CORVANE_MANAGER_NETWORK_MODE");
}

TEST_F(ExampleReplica, ReadsAtMostOneMebibyteOfConfiguration) {
  std::string padded = text_;
  // Spaces after the JSON keep it valid while padding it to exactly 1,048,576 bytes, which is
  // accepted; one more byte is refused.
  padded.resize(1024 * 1024, ' ');
  write_file(config_, padded);
  const Outcome fits = run_binary(BINARY, flags());
  EXPECT_EQ(fits.status, 0) << fits.err;

  write_file(config_, padded + " ");
  expect_refused(run_binary(BINARY, flags()), "configuration exceeds 1 MiB");
}

TEST_F(ExampleReplica, MalformedConfigurationNamesMemberAndPlace) {
  write_file(config_, replace_all(text_, "\"incoming_workers\": 4", "\"incoming_workers\": \"4\""));
  const Outcome wrong_type = run_binary(BINARY, flags());
  EXPECT_EQ(wrong_type.status, 1);
  EXPECT_EQ(wrong_type.err,
            "resident refused: member `incoming_workers`: invalid type: expected unsigned 64-bit "
            "integer, found string \"4\" at line 28 column 26\n");

  // Only a numeric address is accepted, and only the start of the message is fixed, so the check
  // is a substring search.
  write_file(config_,
             replace_all(text_, "\"bind\": \"127.0.0.1:17101\"", "\"bind\": \"localhost:17101\""));
  const Outcome host_name = run_binary(BINARY, flags());
  EXPECT_EQ(host_name.status, 1);
  EXPECT_NE(host_name.err.find("member `network.bind`: invalid socket address \"localhost:17101\""),
            std::string::npos)
      << host_name.err;
}

// Each edit breaks one rule checked after parsing, and each is replaced by the next write, so
// every refusal comes from that edit alone.
TEST_F(ExampleReplica, EachLaterCheckReachesTheUser) {
  write_file(config_, replace_all(text_, "\"interval_ms\": 1000", "\"interval_ms\": 99"));
  expect_refused(run_binary(BINARY, flags()), "invalid interval, backoff, workers or peer count");

  // Port 0 on a static peer endpoint is the fault here.
  write_file(config_, replace_all(text_, "127.0.0.1:17102", "127.0.0.1:0"));
  expect_refused(run_binary(BINARY, flags()), "static endpoints require nonzero ports");

  // Renaming the peer r2 to r3 breaks the peer identity rule.
  write_file(config_, replace_all(text_, "\"replica_id\": \"r2\", \"endpoint\"",
                                  "\"replica_id\": \"r3\", \"endpoint\""));
  expect_refused(run_binary(BINARY, flags()), "peer identities must be distinct and non-local");

  // Rewritten with mode 0664, the configuration is group-writable and fails the file trust check.
  write_file(config_, text_, 0664);
  expect_refused(run_binary(BINARY, flags()),
                 "file must be regular, singly linked, owned and not untrusted-writable");
}

TEST_F(ExampleReplica, PathChecksReachTheUser) {
  // Group access on the runtime directory is refused; 0700 is restored at once so later cases
  // start from a passing layout.
  ASSERT_EQ(::chmod(run_.c_str(), 0750), 0);
  expect_refused(run_binary(BINARY, flags()),
                 "declared directories require current-user ownership and safe permissions");
  ASSERT_EQ(::chmod(run_.c_str(), 0700), 0);

  // A regular file where the control socket goes must be refused, not reused.
  write_file(run_ + "/control.sock", "not a socket");
  expect_refused(run_binary(BINARY, flags()),
                 "existing control path must be an owned private Unix socket");
  ASSERT_EQ(::unlink((run_ + "/control.sock").c_str()), 0);

  // The database one directory below the state directory is refused even though that directory is
  // itself 0700.
  ASSERT_EQ(::mkdir((state_ + "/sub").c_str(), 0700), 0);
  write_file(config_, replace_all(text_, "/state/manager.sqlite3", "/state/sub/manager.sqlite3"));
  expect_refused(run_binary(BINARY, flags()),
                 "database must be a direct child of the declared state directory");

  write_file(config_, text_);
  // A world-writable write-ahead file beside the database is refused by the same trust check as
  // the configuration.
  write_file(state_ + "/manager.sqlite3-wal", "", 0666);
  expect_refused(run_binary(BINARY, flags()),
                 "file must be regular, singly linked, owned and not untrusted-writable");
  ASSERT_EQ(::unlink((state_ + "/manager.sqlite3-wal").c_str()), 0);

  const std::string link = dir_.path() + "/link";
  ASSERT_EQ(::symlink(state_.c_str(), link.c_str()), 0);
  std::vector<std::string> through_link = flags();
  // Reaching the state directory through a symlink is refused even though its target is
  // acceptable.
  through_link[3] = link;
  expect_refused(run_binary(BINARY, through_link),
                 "directory chain must be nonsymlink and owned by root or current user");

  // With every fault undone, the original flags validate again, so no check left anything behind.
  EXPECT_EQ(run_binary(BINARY, flags()).out, VALID_LINE);
}

// Given only the configuration path, the program derives its directories and enters resident mode;
// the strict network-mode refusal shows it got past the command line.
TEST_F(ExampleReplica, PositionalFormDerivesTheDirectoriesAndRunsTheResidentMode) {
  // The resident mode starts with the strict network-mode check.
  const Outcome outcome =
      run_binary(BINARY, {config_}, {{"CORVANE_MANAGER_NETWORK_MODE", std::nullopt}});
  expect_refused(
      outcome,
      "runtime networking disabled; set CORVANE_MANAGER_NETWORK_MODE=authenticated-static-peers "
      "explicitly");
}

}  // namespace
}  // namespace corvane_tests
