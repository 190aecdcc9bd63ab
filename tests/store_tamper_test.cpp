// A store changed behind the daemon's back, as someone with the sqlite3
// shell and write access to the state directory would: a fact row edited
// with its immutability trigger dropped and put back exactly as it was, so
// that the schema still matches. Whether the daemon is running or stopped,
// it never builds on the changed store again, and the inspection and the
// scrub report name the corruption.
//
// The table below does the same to every kind of row, and to the store's
// files: the store replaced by a symbolic link, a log owned by another
// user. Each is named with its exact message, and the refused append
// writes nothing: the rows and the files stay as they were. A log cut short
// is refused by the running daemon; what it leaves behind once the daemon
// is gone is not yet told from a log that was never longer.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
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

// --- Every kind of change, while the daemon runs and while it is stopped ---

// The statement that edits every row of `table` with its update trigger
// dropped, then puts the trigger back exactly as the schema has it.
std::string edit_rows(const std::string& table, const std::string& set, const std::string& raise) {
  const std::string trigger = table + "_no_update";
  return "DROP TRIGGER " + trigger + ";\nUPDATE " + table + " SET " + set + ";\nCREATE TRIGGER " +
         trigger + " BEFORE UPDATE ON " + table + " BEGIN SELECT RAISE(ABORT, '" + raise +
         "'); END;\n";
}

// The whole file, or nothing when it is absent.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class StoreTamperCases;

struct TamperCase {
  const char* name;
  // Stopped cases: the daemon is killed, so that its log stays behind, and
  // not stopped cleanly, which folds the log into the store.
  bool killed;
  std::function<void(StoreTamperCases&)> tamper;
  // What --inspect-store answers afterwards, and for a stopped store what
  // starting the daemon answers: its exit line, or empty when it starts and
  // then refuses every append.
  std::string inspection;
  std::string start_refusal;
  // Whether the rows can still be counted with the sqlite3 shell.
  bool countable;
  // Whether the running daemon refuses the change too. A log owned by
  // another user is a start-up check: the running daemon keeps the log it
  // opened, and only the inspection, which opens the files anew, refuses it.
  bool refused_while_running;
};

class StoreTamperCases : public StoreTamper {
 public:
  void edit(const std::string& sql) {
    const Outcome shell =
        run_binary(sqlite3_shell(), {"-bail", "-cmd", ".timeout 5000", database_, sql});
    ASSERT_EQ(shell.status, 0) << shell.err;
  }

  // The store moved aside within the state directory, and a symbolic link
  // to it put in its place.
  void replace_with_link() {
    const std::string moved = state_ + "/moved.sqlite3";
    ASSERT_EQ(::rename(database_.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::symlink(moved.c_str(), database_.c_str()), 0);
  }

  void give_log_away() { ASSERT_EQ(::chown(wal().c_str(), 65534, -1), 0); }

  // The log cut to half its length: the commits in the lost half are gone.
  void cut_log() {
    const auto size = std::filesystem::file_size(wal());
    ASSERT_GT(size, 0U);
    std::filesystem::resize_file(wal(), size / 2);
  }

  std::string wal() const { return database_ + "-wal"; }

  // The bytes of the store and its log (the log's index changes with every
  // read), wherever a symbolic link put the store.
  std::string store_bytes() {
    const std::string store = std::filesystem::canonical(database_).string();
    return read_file(store) + "|" + read_file(wal());
  }

  std::string rows() {
    return run_binary(sqlite3_shell(),
                      {"-readonly", database_,
                       "select (select count(*) from facts), (select count(*) from receipts), "
                       "(select count(*) from exchange_audit_events)"})
        .out;
  }

  Outcome inspect() {
    return run_binary(BINARY, {"--config", config_, "--state-dir", state_, "--inspect-store"});
  }

  void kill_daemon() {
    ASSERT_EQ(::kill(daemon_->pid(), SIGKILL), 0);
    ASSERT_TRUE(daemon_->wait(10s).has_value());
    // A killed daemon leaves its control socket behind.
    ::unlink(socket_.c_str());
    ASSERT_TRUE(exists(wal()));
  }

  // One observation and at least one audit record, and a first scrub that
  // found the store sound.
  void prepare() {
    start();
    ASSERT_TRUE(stored(append("op-1")));
    ASSERT_TRUE(last_complete_scrub_found("sound")) << scrub_status();
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (rows().ends_with("|0\n") && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(rows().ends_with("|0\n")) << "no audit record yet";
  }

  // A new observation is refused; the rows and the bytes stay as they were.
  void expect_append_refused_and_nothing_written(bool countable) {
    const std::string bytes = store_bytes();
    const std::string counted = countable ? rows() : "";
    EXPECT_EQ(ask(append_request("op-2", "op-2")), UNCERTAIN);
    const std::string again = ask(append_request("op-2", "op-2"));
    EXPECT_TRUE(again == UNCERTAIN || again == BUSY) << again;
    EXPECT_EQ(store_bytes(), bytes);
    if (countable) {
      EXPECT_EQ(rows(), counted);
    }
  }

  void expect_inspection_names(const TamperCase& c) {
    const Outcome inspected = inspect();
    EXPECT_EQ(inspected.status, 1);
    EXPECT_EQ(inspected.out, "");
    EXPECT_EQ(inspected.err, "resident refused: " + c.inspection + "\n");
  }
};

const std::string PATH_REFUSAL =
    "file must be regular, singly linked, owned and not untrusted-writable";

const TamperCase TAMPER_CASES[] = {
    {"Fact", false,
     [](StoreTamperCases& t) {
       t.edit(edit_rows("facts", "fact_json = fact_json || ' '", "immutable fact"));
     },
     "corrupt: stored fact hash mismatch", "", true, true},
    {"Receipt", false,
     [](StoreTamperCases& t) {
       t.edit(edit_rows("receipts", "response_json = response_json || ' '", "immutable receipt"));
     },
     "corrupt: stored receipt hash mismatch", "", true, true},
    {"AuditRecord", false,
     [](StoreTamperCases& t) {
       t.edit(edit_rows("exchange_audit_events", "record_json = record_json || ' '",
                        "immutable exchange audit event"));
     },
     "corrupt: stored audit record or hash mismatch", "", true, true},
    // Counted through the link, the shell would look for the log beside the
    // link's target.
    {"StoreReplacedByALink", false, [](StoreTamperCases& t) { t.replace_with_link(); },
     PATH_REFUSAL, PATH_REFUSAL, false, true},
    {"LogOwnedByAnotherUser", true, [](StoreTamperCases& t) { t.give_log_away(); }, PATH_REFUSAL,
     PATH_REFUSAL, true, false},
};

void PrintTo(const TamperCase& c, std::ostream* out) { *out << c.name; }

class StoreTamperTable : public StoreTamperCases,
                         public ::testing::WithParamInterface<TamperCase> {};

TEST_P(StoreTamperTable, WhileTheDaemonRuns) {
  const TamperCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(prepare());
  ASSERT_NO_FATAL_FAILURE(c.tamper(*this));
  if (c.refused_while_running) {
    ASSERT_NO_FATAL_FAILURE(expect_append_refused_and_nothing_written(c.countable));
  } else {
    expect_inspection_names(c);
  }
  EXPECT_EQ(stop().status, 0);
  if (c.refused_while_running) expect_inspection_names(c);
}

TEST_P(StoreTamperTable, WhileTheDaemonIsStopped) {
  const TamperCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(prepare());
  if (c.killed) {
    ASSERT_NO_FATAL_FAILURE(kill_daemon());
  } else {
    ASSERT_EQ(stop().status, 0);
  }
  ASSERT_NO_FATAL_FAILURE(c.tamper(*this));
  const std::string bytes = store_bytes();
  const std::string counted = c.countable && !c.killed ? rows() : "";

  if (!c.start_refusal.empty()) {
    BackgroundProcess daemon(BINARY, arguments(), ENABLED);
    const std::optional<Outcome> started = daemon.wait(10s);
    ASSERT_TRUE(started.has_value()) << "the daemon started on the changed store";
    EXPECT_EQ(started->status, 1);
    EXPECT_EQ(started->out, "");
    EXPECT_EQ(started->err, "resident refused: " + c.start_refusal + "\n");
  } else {
    start();
    EXPECT_TRUE(last_complete_scrub_found("corrupt")) << scrub_status();
    EXPECT_NE(scrub_status().find(R"("error":")" + c.inspection + "\""), std::string::npos)
        << scrub_status();
    ASSERT_NO_FATAL_FAILURE(expect_append_refused_and_nothing_written(c.countable));
    EXPECT_EQ(stop().status, 0);
  }
  EXPECT_EQ(store_bytes(), bytes);
  if (!counted.empty()) {
    EXPECT_EQ(rows(), counted);
  }
  expect_inspection_names(c);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreTamperTable, ::testing::ValuesIn(TAMPER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The running daemon's index of its log still names the lost commits: it
// fails to read them and writes nothing more.
TEST_F(StoreTamperCases, ALogCutShortUnderTheRunningDaemonIsRefusedAndNothingIsWritten) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  ASSERT_NO_FATAL_FAILURE(cut_log());
  // The sqlite3 shell fails to read the lost commits too.
  ASSERT_NO_FATAL_FAILURE(expect_append_refused_and_nothing_written(false));
  EXPECT_EQ(stop().status, 0);
}

// A copy of the files, as the inspection and the check at start take it,
// would read as the older state the cut log leaves (SQLite rebuilds the
// index from what is left): the index still counts the lost commits, so
// both refuse the store as corrupt, and a restarted daemon never hands out
// the lost facts' identities again.
TEST_F(StoreTamperCases, ALogCutShortIsNamedByTheInspectionAndAtStart) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  ASSERT_NO_FATAL_FAILURE(cut_log());
  const Outcome live = inspect();
  EXPECT_EQ(live.status, 1) << live.out;
  EXPECT_TRUE(live.err.starts_with("resident refused: corrupt: ")) << live.err;
  EXPECT_EQ(stop().status, 0);

  BackgroundProcess daemon(BINARY, arguments(), ENABLED);
  const std::optional<Outcome> started = daemon.wait(10s);
  ASSERT_TRUE(started.has_value()) << "the daemon started on the older state";
  EXPECT_EQ(started->status, 1);
  EXPECT_TRUE(started->err.starts_with("resident refused: corrupt: ")) << started->err;
}

}  // namespace
}  // namespace corvane_tests
