// A store changed behind the daemon's back, as someone with the sqlite3
// shell and write access to the state directory would: a fact row edited
// with its immutability trigger dropped and put back exactly as it was, so
// that the schema still matches. Whether the daemon is running or stopped,
// it never builds on the changed store again, and the inspection and the
// scrub report name the corruption.
#include <gtest/gtest.h>

#include <string>

#include "resident_fixture.h"

namespace corvane_tests {
namespace {

using namespace std::chrono_literals;

constexpr const char* EDIT_A_FACT =
    "DROP TRIGGER facts_no_update;\n"
    "UPDATE facts SET fact_json = fact_json || ' ';\n"
    "CREATE TRIGGER facts_no_update BEFORE UPDATE ON facts BEGIN SELECT "
    "RAISE(ABORT, 'immutable fact'); END;\n";

class StoreTamper : public Resident {
 protected:
  void edit_a_fact() {
    const Outcome shell =
        run_binary(sqlite3_shell(), {"-bail", "-cmd", ".timeout 5000", database_, EDIT_A_FACT});
    ASSERT_EQ(shell.status, 0) << shell.err;
  }

  std::string fact_count() {
    return run_binary(sqlite3_shell(), {"-readonly", database_, "select count(*) from facts"}).out;
  }

  std::string scrub_status() { return ask(R"({"operation":"scrub_status"})"); }

  // Polls the scrub report until its last complete scrub found `finding`.
  bool last_complete_scrub_found(const std::string& finding) {
    const std::string found = R"("last_complete_scrub":{)";
    const auto end = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      const std::string report = scrub_status();
      const auto at = report.find(found);
      if (at != std::string::npos &&
          report.find(R"("finding":")" + finding + "\"", at) != std::string::npos) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  void expect_inspection_refuses() {
    const Outcome inspected =
        run_binary(BINARY, {"--config", config_, "--state-dir", state_, "--inspect-store"});
    EXPECT_NE(inspected.status, 0);
    EXPECT_NE(inspected.err.find("corrupt"), std::string::npos) << inspected.err;
  }
};

TEST_F(StoreTamper, WhileTheDaemonRunsTheNextAppendIsRefusedAndWritesNothing) {
  start();
  ASSERT_TRUE(stored(append("op-1")));
  ASSERT_TRUE(last_complete_scrub_found("sound")) << scrub_status();
  edit_a_fact();
  const std::string facts = fact_count();

  EXPECT_EQ(ask(append_request("op-2", "op-2")), UNCERTAIN);
  // Asked again, it is still not stored (busy, when the first attempt's
  // proof is still running).
  const std::string again = ask(append_request("op-2", "op-2"));
  EXPECT_TRUE(again == UNCERTAIN || again == BUSY) << again;
  EXPECT_EQ(fact_count(), facts);
  EXPECT_EQ(stop().status, 0);
  expect_inspection_refuses();
}

TEST_F(StoreTamper, WhileTheDaemonIsStoppedTheFirstTransactionAfterStartRefuses) {
  start();
  ASSERT_TRUE(stored(append("op-1")));
  ASSERT_EQ(stop().status, 0);
  edit_a_fact();
  const std::string facts = fact_count();

  start();
  EXPECT_TRUE(last_complete_scrub_found("corrupt")) << scrub_status();
  EXPECT_NE(scrub_status().find("stored fact hash mismatch"), std::string::npos) << scrub_status();
  EXPECT_EQ(ask(append_request("op-2", "op-2")), UNCERTAIN);
  EXPECT_EQ(fact_count(), facts);
  EXPECT_EQ(stop().status, 0);
  expect_inspection_refuses();
}

}  // namespace
}  // namespace corvane_tests
