/*
 * Tests for setting up a group: the form of a fresh pair key, the configurations built from a
 * description, the daemon's refusals passed through word for word, the strict reader of the
 * description, and the `init-group` command run against a temporary directory. Configuration tests
 * use a counting key source so each pair's key can be traced back to the draw that made it. The
 * InitGroupRun fixture writes the description to a file, runs the command with captured streams,
 * and then checks modes, contents and exit statuses.
 */
#include "ctl/init_group.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "cli/path_trust.h"
#include "lib/random_token.h"

namespace corvane_manager_resident_lab::ctl {
namespace {

// Three replicas on distinct hosts and loopback ports. r3 owns two scopes, so the last grant is
// "ops" owned by r3. The refusal cases are built by replacing a substring that occurs once in this
// text.
constexpr std::string_view GROUP = R"({"logical_manager_id":"demo-manager","replicas":[
  {"replica_id":"r1","host_id":"host-1","address":"127.0.0.1:17101","scopes":["site/r1"]},
  {"replica_id":"r2","host_id":"host-2","address":"127.0.0.1:17102","scopes":["site/r2"]},
  {"replica_id":"r3","host_id":"host-3","address":"127.0.0.1:17103","scopes":["site/r3","ops"]}]})";

// Keys 0001, 0002, ... so tests can tell which pair got which.
KeySource counting_keys() {
  // The counter sits behind a shared_ptr, so every copy of the returned std::function advances one
  // count.
  auto next = std::make_shared<unsigned>(0);
  return [next]() -> std::expected<std::string, std::string> {
    const std::string n = std::to_string(++*next);
    // Zero-padded to 64 digits: the third call gives 63 zeros then "3", and the tenth gives 62
    // zeros then "10".
    return std::string(64 - n.size(), '0') + n;
  };
}

// A description that fails to parse records a non-fatal failure and yields an empty description,
// so the test keeps running and reaches the configuration checks.
GroupDescription group(std::string_view text = GROUP) {
  auto read = read_group_description(text);
  EXPECT_TRUE(read.has_value()) << read.error();
  return read.value_or(GroupDescription{});
}

// Only the first occurrence is replaced. A missing substring is reported as a failure and the text
// is returned unchanged.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Two draws in a row must differ; this shows the key is fresh rather than fixed.
TEST(PairKey, IsFreshAndInThePeerKeyForm) {
  const auto a = fresh_pair_key();
  const auto b = fresh_pair_key();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

// Keys are collected by (replica, peer). Three replicas make three pairs, so there must be exactly
// three distinct keys, and each key must read the same from both sides.
TEST(GroupConfigurations, EveryPairSharesItsOwnKeyAndTheDeclarationIsIdentical) {
  auto written = group_configurations(group(), "/srv/corvane", 1234, counting_keys());
  ASSERT_TRUE(written.has_value()) << written.error();
  ASSERT_EQ(written->size(), 3u);
  std::map<std::pair<std::string, std::string>, std::string> keys;
  for (const Configuration& c : *written) {
    EXPECT_EQ(c.network.manager, written->front().network.manager);
    EXPECT_EQ(c.observation_writer_uid, 1234u);
    const std::string home = "/srv/corvane/" + c.network.replica_id;
    EXPECT_EQ(c.network.database_path, home + "/state/manager.sqlite3");
    EXPECT_EQ(c.control_socket, home + "/run/control.sock");
    EXPECT_EQ(c.network.peers.size(), 2u);
    for (const auto& peer : c.network.peers) {
      keys[{c.network.replica_id, peer.replica_id}] = peer.shared_key_hex;
    }
  }
  std::set<std::string> distinct;
  for (const auto& [pair, key] : keys) {
    EXPECT_EQ(key, keys.at({pair.second, pair.first})) << pair.first << "-" << pair.second;
    distinct.insert(key);
  }
  EXPECT_EQ(distinct.size(), 3u);
  EXPECT_EQ(written->at(2).network.manager.grants.back().scope, "ops");
  EXPECT_EQ(written->at(2).network.manager.grants.back().owner_replica_id, "r3");
}

// Calls 1 and 2 both return the key ending in "1", and calls 3 and 4 return keys ending in "3" and
// "4". The duplicate second draw is thrown away, so three pairs take four calls.
TEST(GroupConfigurations, AKeyDrawnTwiceIsDrawnAgain) {
  unsigned calls = 0;
  const KeySource repeating = [&]() -> std::expected<std::string, std::string> {
    ++calls;
    return std::string(63, 'a') + (calls <= 2 ? '1' : static_cast<char>('0' + calls));
  };
  auto written = group_configurations(group(), "/srv/corvane", 0, repeating);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(calls, 4u);
}

// The key source's error comes back as it is, with no replica name in front.
TEST(GroupConfigurations, NoRandomnessNoGroup) {
  const KeySource broken = []() -> std::expected<std::string, std::string> {
    return std::unexpected(std::string(RANDOMNESS_UNAVAILABLE));
  };
  auto written = group_configurations(group(), "/srv/corvane", 0, broken);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), RANDOMNESS_UNAVAILABLE);
}

// What the daemon refuses is refused with the daemon's text, named by the
// first replica whose configuration shows it.
TEST(GroupConfigurations, RefusesWhatTheDaemonRefuses) {
  // Whole-group faults such as a shared host, overlapping scopes or a bad port are reported under
  // r1, the first configuration checked, even when r2 or r3 carries the fault. A bad path is named
  // by the replica whose home it is. The last two cases carry no replica name at all.
  const std::string whole(GROUP);
  struct Case {
    std::string name, description, root, error;
  };
  const std::vector<Case> cases = {
      {"two replicas on one host", replaced(whole, "host-2", "host-1"), "/srv/corvane",
       "r1: replica and host identities must be non-empty and unique"},
      {"overlapping scopes", replaced(whole, R"("ops")", R"("site/r1/door")"), "/srv/corvane",
       "r1: every scope must have exactly one known replica owner"},
      {"a scope that is no path", replaced(whole, R"("ops")", R"("ops//x")"), "/srv/corvane",
       "r1: control scope must be a bounded safe hierarchical token"},
      {"port 0", replaced(whole, "17102", "0"), "/srv/corvane",
       "r1: static endpoints require nonzero ports"},
      {"socket path too long", whole, "/srv/" + std::string(90, 'c'),
       "r1: control socket requires a bounded absolute local path"},
      {"an identity that is no directory name", replaced(whole, R"("r2")", R"("..")"),
       "/srv/corvane",
       "..: paths must be absolute without traversal, repeated separators or trailing separators"},
      {"no replicas", R"({"logical_manager_id":"m","replicas":[]})", "/srv/corvane",
       "logical manager identity and replicas are required"},
      {"one address for two replicas", replaced(whole, "17102", "17101"), "/srv/corvane",
       "two replicas share the address 127.0.0.1:17101"},
  };
  // Each case gets a fresh counting source, so earlier cases' draws do not carry over.
  for (const Case& c : cases) {
    auto written = group_configurations(group(c.description), c.root, 0, counting_keys());
    ASSERT_FALSE(written.has_value()) << c.name;
    EXPECT_EQ(written.error(), c.error) << c.name;
  }
}

// Three faults are covered: an address the reader refuses, an unknown member, and a missing
// member. Each error must name the member and its position.
TEST(ReadGroupDescription, NamesMemberLineAndColumn) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"logical_manager_id":"m",
"replicas":[{"replica_id":"r1","host_id":"h","address":"db-1:7000","scopes":[]}]})",
       "`replicas[0].address`"},
      {R"({"logical_manager_id":"m","replicas":[],"grants":[]})", "grants"},
      {R"({"logical_manager_id":"m"})", "replicas"},
  };
  for (const auto& [text, member] : cases) {
    auto read = read_group_description(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_NE(read.error().find(member), std::string::npos) << read.error();
    EXPECT_NE(read.error().find(" at line "), std::string::npos) << read.error();
  }
}

// Each test gets its own directory from mkdtemp, which is removed with everything in it
// afterwards.
class InitGroupRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-init-group-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    input_ = dir_ + "/group.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The description is rewritten and both streams are cleared on every call, so each run's output
  // is checked on its own. The string_views point into `words`, which outlives the call.
  int run(std::string_view description, std::vector<std::string> flags) {
    std::ofstream(input_) << description;
    std::vector<std::string> words = {"--input", input_};
    words.insert(words.end(), flags.begin(), flags.end());
    const std::vector<std::string_view> args(words.begin(), words.end());
    out_.str("");
    err_.str("");
    return run_init_group(args, out_, err_);
  }

  // lstat is used so a symbolic link is reported as itself rather than followed. The mask keeps
  // the permission, setuid, setgid and sticky bits.
  static unsigned mode_of(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
  }

  std::string dir_, input_;
  std::ostringstream out_, err_;
};

// The written tree is checked with the daemon's own tests: file trust, path validation, and
// reading the configuration back and validating it. Standard output must list every configuration
// path.
TEST_F(InitGroupRun, WritesATreeThatPassesTheDaemonsPathChecks) {
  const std::string out = dir_ + "/group";
  ASSERT_EQ(run(GROUP, {"--out", out, "--writer-uid", "4321"}), 0) << err_.str();
  EXPECT_EQ(mode_of(out), 0700u);
  for (const std::string id : {"r1", "r2", "r3"}) {
    const std::string home = out + "/" + id;
    EXPECT_EQ(mode_of(home + "/config.json"), 0600u);
    EXPECT_EQ(mode_of(home + "/state"), 0700u);
    EXPECT_EQ(mode_of(home + "/run"), 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(home + "/state"));
    EXPECT_TRUE(std::filesystem::is_empty(home + "/run"));
    EXPECT_TRUE(cli::trusted_file(home + "/config.json", false));
    auto checked =
        cli::validate_paths({home + "/state/manager.sqlite3", home + "/run/control.sock"},
                            home + "/state", home + "/run");
    EXPECT_TRUE(checked) << checked.error();
    std::ifstream file(home + "/config.json");
    const std::string text{std::istreambuf_iterator<char>(file), {}};
    auto configuration = Configuration::read(text);
    ASSERT_TRUE(configuration.has_value()) << configuration.error();
    EXPECT_EQ(configuration->observation_writer_uid, 4321u);
    EXPECT_TRUE(Configuration::validate(*configuration));
    EXPECT_NE(out_.str().find(home + "/config.json\n"), std::string::npos);
  }
}

// An empty directory made beforehand with mode 0755 is accepted. The second run finds it holding
// the first run's replicas and fails with status 1.
TEST_F(InitGroupRun, AnExistingEmptyDirectoryIsUsedAndAFullOneRefused) {
  const std::string out = dir_ + "/group";
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  ASSERT_EQ(run(GROUP, {"--out", out}), 0) << err_.str();
  EXPECT_EQ(run(GROUP, {"--out", out}), 1);
  EXPECT_EQ(err_.str(), "corvane-managerctl: init-group refused: " + out + " is not empty\n");
}

// Duplicating host-2 is refused before anything is written, so the output directory is never
// created and nothing goes to standard output.
TEST_F(InitGroupRun, ARefusedGroupWritesNothing) {
  const std::string out = dir_ + "/group";
  EXPECT_EQ(run(replaced(std::string(GROUP), "host-3", "host-2"), {"--out", out}), 1);
  EXPECT_EQ(err_.str(),
            "corvane-managerctl: init-group refused: r1: replica and host identities must be "
            "non-empty and unique\n");
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(out_.str(), "");
}

// Every case exits with status 2. 4294967296 is one past the largest 32-bit value, so it cannot be
// a writer_uid.
TEST_F(InitGroupRun, UsageErrors) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "--out required"},
      {{"--out"}, "--out needs a value"},
      {{"--out", "a", "--out", "b"}, "--out given twice"},
      {{"--out", "a", "--writer-uid", "-1"}, "--writer-uid must be a user ID"},
      {{"--out", "a", "--writer-uid", "4294967296"}, "--writer-uid must be a user ID"},
      {{"--out", "a", "--keys", "k"}, "init-group does not take \"--keys\""},
  };
  for (const auto& [flags, problem] : cases) {
    EXPECT_EQ(run(GROUP, flags), 2) << problem;
    EXPECT_TRUE(err_.str().starts_with("corvane-managerctl: " + problem)) << err_.str();
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/a"));
}

}  // namespace
}  // namespace corvane_manager_resident_lab::ctl
