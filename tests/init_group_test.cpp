// `corvane-managerctl init-group` against the real daemon: a group it writes
// starts as three real daemons and converges without an edit, and what it
// refuses is refused with the very message the daemon prints for the same
// configuration, with nothing written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "group_fixture.h"

namespace corvane_tests {
namespace {

// Fixture that feeds a group description to init-group and derives each replica's home, config
// path and daemon arguments from the output directory; input_ is one fixed file in dir_, so every
// init_group call replaces the previous description.
class InitGroup : public Group {
 protected:
  // A three-replica description on free loopback ports; rK owns site/rK.
  std::string description(const std::string& r2_host = "host-2",
                          const std::string& r3_extra_scope = "ops") {
    std::string replicas;
    for (int k = 1; k <= 3; ++k) {
      const std::string id = "r" + std::to_string(k);
      const std::string host = k == 2 ? r2_host : "host-" + std::to_string(k);
      std::string scopes = R"(")" + std::string("site/") + id + R"(")";
      // With the defaults, r3's scopes come out as "site/r3","ops"; passing "site/r1/door" gives
      // r3 a scope inside r1's site/r1, which is the overlap the refusal test needs.
      if (k == 3) scopes += R"(,")" + r3_extra_scope + R"(")";
      if (!replicas.empty()) replicas += ",\n";
      // Each address is built from a port asked of free_port() when the description is made, not
      // fixed in the text.
      replicas += R"({"replica_id":")" + id + R"(","host_id":")" + host + R"(","address":")" +
                  endpoint(free_port()) + R"(","scopes":[)" + scopes + "]}";
    }
    return R"({"logical_manager_id":"demo-manager","replicas":[)" + replicas + "]}";
  }

  // Runs the real ctl binary on the file just written; the Outcome carries its exit status and
  // both streams, which the tests compare.
  Outcome init_group(const std::string& text, const std::string& out) {
    write_file(input_, text);
    return run_binary(CTL_BINARY, {"init-group", "--input", input_, "--out", out});
  }

  std::string home(const std::string& out, const std::string& id) { return out + "/" + id; }

  // These paths match what init-group writes under out/<id>: config.json, state and run, with
  // control.sock inside run.
  std::vector<std::string> daemon_arguments(const std::string& out, const std::string& id) {
    const std::string h = home(out, id);
    return {"--config",   h + "/config.json", "--state-dir",
            h + "/state", "--runtime-dir",    h + "/run"};
  }

  TempDir dir_;
  const std::string input_ = dir_.path() + "/group.json";
};

TEST_F(InitGroup, AWrittenGroupConvergesWithNoEdit) {
  const std::string out = dir_.path() + "/group";
  const Outcome written = init_group(description(), out);
  ASSERT_EQ(written.status, 0) << written.err;

  std::map<std::string, std::unique_ptr<BackgroundProcess>> daemons;
  // Each daemon must be listening on its control socket before the next one starts, so no append
  // below reaches a daemon that is still coming up.
  for (const std::string id : {"r1", "r2", "r3"}) {
    daemons[id] = std::make_unique<BackgroundProcess>(BINARY, daemon_arguments(out, id), ENABLED);
    ASSERT_TRUE(wait_until_listening(home(out, id) + "/run/control.sock", *daemons[id])) << id;
  }
  // Each replica appends one fact to its own scope site/rK, so a converged group holds three facts
  // in all.
  for (const std::string id : {"r1", "r2", "r3"}) {
    const Outcome appended =
        run_binary(CTL_BINARY,
                   {"--socket", home(out, id) + "/run/control.sock", "append", "--operation-id",
                    "door-" + id, "--scope", "site/" + id, "--subject", "door", "--value", "open"});
    ASSERT_EQ(appended.status, 0) << appended.err;
    EXPECT_NE(appended.out.find(R"("result":"observed")"), std::string::npos) << appended.out;
  }

  auto inspect = [&](const std::string& id) {
    const Outcome outcome =
        run_binary(BINARY, {"--config", home(out, id) + "/config.json", "--state-dir",
                            home(out, id) + "/state", "--inspect-store"});
    auto document = json::parse(outcome.out);
    return document ? *document : json::Value{};
  };
  // The group counts as converged only when every replica reports history_count 3 and r2 and r3
  // both show r1's logical_history_sha256; until then the check is polled again, for up to 30s.
  const bool converged = eventually(
      [&] {
        const json::Value first = inspect("r1");
        if (text(first, "history_count") != "3") return false;
        for (const std::string id : {"r2", "r3"}) {
          const json::Value other = inspect(id);
          if (text(other, "history_count") != "3" ||
              text(other, "logical_history_sha256") != text(first, "logical_history_sha256")) {
            return false;
          }
        }
        return true;
      },
      30s);
  EXPECT_TRUE(converged) << "the written group did not converge";

  // Each daemon is asked to stop over its own socket, must give the shutdown answer, and must then
  // exit with status 0 within 15s.
  for (const std::string id : {"r1", "r2", "r3"}) {
    const Outcome asked =
        run_binary(CTL_BINARY, {"--socket", home(out, id) + "/run/control.sock", "shutdown"});
    EXPECT_EQ(asked.out, SHUTDOWN_ANSWER + "\n");
    auto stopped = daemons[id]->wait(15s);
    ASSERT_TRUE(stopped) << id << " did not stop";
    EXPECT_EQ(stopped->status, 0) << stopped->err;
  }
}

// Each refusal is compared with what the daemon itself prints for a file
// with the same fault: a good file of a written group, edited by hand.
TEST_F(InitGroup, RefusesWithTheDaemonsOwnMessagesAndWritesNothing) {
  const std::string good = dir_.path() + "/good";
  ASSERT_EQ(init_group(description(), good).status, 0);
  // r1's config from a good written group is the template, so the daemon judges a file with
  // exactly the layout init-group writes.
  const std::string config = home(good, "r1") + "/config.json";
  std::ifstream file(config);
  const std::string valid{std::istreambuf_iterator<char>(file), {}};

  struct Case {
    std::string name, description, from, to;
  };
  // Each case pairs a description init-group must refuse with a text edit that puts the same fault
  // into r1's config: "host-2" becomes "host-1", or "scope":"site/r3" becomes
  // "scope":"site/r1/door".
  const std::vector<Case> cases = {
      {"two replicas on one host", description("host-1"), R"("host-2")", R"("host-1")"},
      {"overlapping scopes", description("host-2", "site/r1/door"), R"("scope":"site/r3")",
       R"("scope":"site/r1/door")"},
  };
  for (const Case& c : cases) {
    // Every edit starts again from valid, so each file carries only its own case's fault; find and
    // replace change only the first occurrence.
    std::string edited = valid;
    const std::size_t at = edited.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.name;
    edited.replace(at, c.from.size(), c.to);
    write_file(config, edited);
    std::vector<std::string> check = daemon_arguments(good, "r1");
    check.push_back("--validate-config");
    const Outcome daemon = run_binary(BINARY, check);
    // With --validate-config the daemon must refuse with status 1 and a "resident refused: "
    // prefix; what follows it is the message init-group must print after "r1: ".
    ASSERT_EQ(daemon.status, 1) << c.name;
    ASSERT_TRUE(daemon.err.starts_with("resident refused: ")) << daemon.err;
    const std::string message = daemon.err.substr(std::string("resident refused: ").size());

    // Both cases use the same out path, so a refusal that wrote anything would also fail the next
    // case's existence check.
    const std::string out = dir_.path() + "/refused";
    const Outcome refused = init_group(c.description, out);
    EXPECT_EQ(refused.status, 1) << c.name;
    EXPECT_EQ(refused.err, "corvane-managerctl: init-group refused: r1: " + message) << c.name;
    EXPECT_EQ(refused.out, "") << c.name;
    EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
  }
}

}  // namespace
}  // namespace corvane_tests
