// What the control client reads out of a real daemon for people and for
// monitoring: `status --table`, and `metrics`, whose output is held line by
// line to the Prometheus text format (and to promtool where it is
// installed).
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>

#include "resident_fixture.h"

namespace corvane_tests {
namespace {

// The first executable `name` on PATH, or nothing.
std::optional<std::string> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string directory; std::getline(directories, directory, ':');) {
    const std::string candidate = directory + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Where an exposition breaks the text format as node_exporter's textfile
// collector reads it, or this replica's conventions: every family named
// corvane_*, its HELP and TYPE first, its samples together, every sample
// labelled with the replica, counters never negative.
std::vector<std::string> format_faults(const std::string& text) {
  static const std::regex help(R"(# HELP (corvane_[a-z_]+) \S.*)");
  static const std::regex type(R"(# TYPE (corvane_[a-z_]+) (counter|gauge))");
  static const std::regex sample(
      R"re((corvane_[a-z_]+)\{replica="r1"((,[a-z_]+="([^"\\\n]|\\[\\"n])*")*)\} (-?[0-9]+(\.[0-9]+)?))re");
  std::vector<std::string> faults;
  if (!text.ends_with("\n")) faults.push_back("the last line has no newline");
  std::set<std::string> families;
  std::string current, current_type, helped;
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      if (!families.insert(m[1]).second) faults.push_back("family again: " + line);
      helped = m[1];
    } else if (std::regex_match(line, m, type)) {
      if (m[1] != helped) faults.push_back("TYPE without its HELP: " + line);
      current = m[1];
      current_type = m[2];
    } else if (std::regex_match(line, m, sample)) {
      if (m[1] != current) faults.push_back("sample outside its family: " + line);
      if (current_type == "counter" && m[5].str().starts_with("-")) {
        faults.push_back("negative counter: " + line);
      }
    } else {
      faults.push_back("not a line of the format: " + line);
    }
  }
  return faults;
}

class Readings : public Resident {
 protected:
  // The metrics once the scrub at start has ended and both peers, which
  // nobody serves, have failed once.
  std::string settled_metrics() {
    const auto end = std::chrono::steady_clock::now() + 15s;
    std::string text;
    while (std::chrono::steady_clock::now() < end) {
      const Outcome metrics = run_binary(CTL_BINARY, {"--socket", socket_, "metrics"});
      EXPECT_EQ(metrics.status, 0) << metrics.err;
      EXPECT_EQ(metrics.err, "");
      text = metrics.out;
      if (text.find(R"(finding="sound"} 1)") != std::string::npos &&
          text.find(R"(peer="r2",outcome="local_exchange_failure"} 1)") != std::string::npos &&
          text.find(R"(peer="r3",outcome="local_exchange_failure"} 1)") != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    return text;
  }
};

TEST_F(Readings, MetricsOfARunningReplica) {
  start();
  ASSERT_TRUE(stored(append("m-1")));
  const std::string text = settled_metrics();
  EXPECT_EQ(format_faults(text), std::vector<std::string>{}) << text;
  for (const std::string line : {
           R"(corvane_peer_outcome{replica="r1",peer="r2",outcome="local_exchange_failure"} 1)",
           R"(corvane_peer_outcome{replica="r1",peer="r3",outcome="unknown"} 0)",
           R"(corvane_peer_authenticated_successes_total{replica="r1",peer="r3"} 0)",
           R"(corvane_incoming_workers{replica="r1"} 2)",
           R"(corvane_outgoing_workers{replica="r1"} 1)",
           R"(corvane_scrub_last_complete_finding{replica="r1",finding="corrupt"} 0)",
           "# TYPE corvane_peer_failures_total counter",
           "# TYPE corvane_scrub_last_complete_age_seconds gauge",
       }) {
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  }
  // Never reached: no age of a last success, no delta.
  EXPECT_EQ(text.find("corvane_peer_last_success_age_seconds"), std::string::npos);
  EXPECT_EQ(text.find("corvane_peer_history_count_delta"), std::string::npos);

  const Outcome table = run_binary(CTL_BINARY, {"--socket", socket_, "status", "--table"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_TRUE(table.out.starts_with("replica      r1\n")) << table.out;
  EXPECT_NE(table.out.find("\npeer  outcome "), std::string::npos) << table.out;
  for (const std::string peer : {"r2", "r3"}) {
    EXPECT_NE(table.out.find("\n" + peer + "    local_exchange_failure  "), std::string::npos)
        << table.out;
  }
  EXPECT_NE(table.out.find("  never  "), std::string::npos) << table.out;
  EXPECT_EQ(stop().status, 0);
}

// A textfile written short must not be renamed into place: a write that
// fails is a failed run.
TEST_F(Readings, AnOutputThatCannotBeWrittenFailsTheRun) {
  start();
  for (const std::string command : {"metrics", "status"}) {
    const Outcome full = run_binary("/bin/sh", {"-c", "\"$0\" --socket \"$1\" \"$2\" > /dev/full",
                                                CTL_BINARY, socket_, command});
    EXPECT_EQ(full.status, 1) << command;
    EXPECT_EQ(full.err, "corvane-managerctl: cannot write to standard output\n") << command;
  }
  EXPECT_EQ(stop().status, 0);
}

TEST_F(Readings, MetricsPassPromtool) {
  const auto promtool = on_path("promtool");
  if (!promtool) GTEST_SKIP() << "promtool is not installed (Debian's prometheus package)";
  start();
  const std::string text = settled_metrics();
  const std::string file = dir_.path() + "/corvane.prom";
  write_file(file, text);
  const Outcome check =
      run_binary("/bin/sh", {"-c", "\"$0\" check metrics < \"$1\"", *promtool, file});
  EXPECT_EQ(check.status, 0) << check.out << check.err << "\n" << text;
  EXPECT_EQ(stop().status, 0);
}

}  // namespace
}  // namespace corvane_tests
