/*
 * Pins the exact text `render_metrics` produces from a status document and a scrub document, as
 * the contract a scraper relies on. Two helpers parse fixed JSON documents with `json::from_json`.
 * Tests may then edit single fields before rendering against one fixed clock value. One test
 * compares the whole exposition; the others search it for chosen samples. The cases cover nulls
 * that leave no series, scrub age and finding series, label escaping, and integers too wide for a
 * double.
 */
#include "ctl/metrics.h"

#include <gtest/gtest.h>

#include <string>

#include "json_record.h"

namespace corvane_manager_resident_lab::ctl {
namespace {

namespace json = corvane_manager_ha_lab::json;

// The fixed "now" for every render. SCRUB's last complete scrub finished 60000 ms before it, which
// gives the age 60.000 in the full expectation.
constexpr std::uint64_t NOW_UNIX_MS = 1'797'155'363'012;

// A status document as the daemon writes it: r2 reached, r3 never.
const std::string STATUS =
    R"({"kind":"resident_observation","replica_id":"r1",)"
    R"("canonical_inspection_available_via":"--inspect-store","peers":{)"
    R"("r2":{"authenticated_successes":7,"failures":2,"last_success_age_ms":1500,)"
    R"("acknowledged_history_len":9,"local_history_len_at_attempt":12,"history_count_delta":-3,)"
    R"("outcome":"authenticated_import_receipt","next_attempt_in_ms":58500},)"
    R"("r3":{"authenticated_successes":0,"failures":4,"last_success_age_ms":null,)"
    R"("acknowledged_history_len":null,"local_history_len_at_attempt":null,)"
    R"("history_count_delta":null,"outcome":"local_exchange_failure","next_attempt_in_ms":0}},)"
    R"("active_incoming":1,"peak_incoming":3,"rejected_connections":5,"keyless_turned_away":6,)"
    R"("append_worker_failures":0,"incoming_limit":4,"outgoing_limit":1,)"
    R"("activation_authority":false})";

// `last_scrub` is incomplete and carries an error, while `last_complete_scrub` is sound. The
// expected output has only sound and corrupt finding series, with sound at 1 and no error text, so
// the finding shown comes from `last_complete_scrub`.
const std::string SCRUB =
    R"({"scrub_interval_ms":3600000,"scrubs_run":3,)"
    R"("last_scrub":{"finished_unix_ms":1797155303012,"duration_ms":412,"finding":"incomplete",)"
    R"("error":"storage: disk I/O error"},)"
    R"("last_complete_scrub":{"finished_unix_ms":1797155303012,"duration_ms":412,)"
    R"("finding":"sound","error":null}})";

// The scrub document of a daemon that has not scrubbed yet: both runs are null and `scrubs_run` is
// 0.
const std::string NO_SCRUB_YET =
    R"({"scrub_interval_ms":3600000,"scrubs_run":0,"last_scrub":null,"last_complete_scrub":null})";

// A parse failure is reported through EXPECT_TRUE with the reader's message. `value_or` then hands
// back a default Status, so the test goes on and fails on its own assertions instead of touching
// an error value.
Status status(const std::string& text) {
  auto read = json::from_json<Status>(text);
  EXPECT_TRUE(read) << read.error().text();
  return read.value_or(Status{});
}

ScrubStatus scrub(const std::string& text) {
  auto read = json::from_json<ScrubStatus>(text);
  EXPECT_TRUE(read) << read.error().text();
  return read.value_or(ScrubStatus{});
}

// What a monitoring system scrapes is a contract: names, types, labels and
// units, series by series.
TEST(Metrics, RendersBothDocumentsSeriesBySeries) {
  // The expectation shows the rules in numbers. Ages and waits are milliseconds over 1000 with
  // three decimals (1500 → 1.500, 58500 → 58.500, 0 → 0.000). r3's null age and delta give no
  // sample. Each peer gets all five outcome series with exactly one at 1. `corvane_history_length`
  // 12 equals r2's `local_history_len_at_attempt`, while r3's is null.
  EXPECT_EQ(
      render_metrics(status(STATUS), scrub(SCRUB), NOW_UNIX_MS),
      R"(# HELP corvane_peer_authenticated_successes_total Completed authenticated exchanges with the peer since the daemon started.
# TYPE corvane_peer_authenticated_successes_total counter
corvane_peer_authenticated_successes_total{replica="r1",peer="r2"} 7
corvane_peer_authenticated_successes_total{replica="r1",peer="r3"} 0
# HELP corvane_peer_failures_total Failed exchange attempts with the peer since the daemon started.
# TYPE corvane_peer_failures_total counter
corvane_peer_failures_total{replica="r1",peer="r2"} 2
corvane_peer_failures_total{replica="r1",peer="r3"} 4
# HELP corvane_peer_last_success_age_seconds Seconds since the last successful exchange with the peer; absent before the first.
# TYPE corvane_peer_last_success_age_seconds gauge
corvane_peer_last_success_age_seconds{replica="r1",peer="r2"} 1.500
# HELP corvane_peer_history_count_delta Facts the peer acknowledged minus facts held here at the last attempt; absent unless that attempt succeeded.
# TYPE corvane_peer_history_count_delta gauge
corvane_peer_history_count_delta{replica="r1",peer="r2"} -3
# HELP corvane_peer_outcome What the last attempt with the peer came to: 1 for the current outcome.
# TYPE corvane_peer_outcome gauge
corvane_peer_outcome{replica="r1",peer="r2",outcome="unknown"} 0
corvane_peer_outcome{replica="r1",peer="r2",outcome="authenticated_import_receipt"} 1
corvane_peer_outcome{replica="r1",peer="r2",outcome="local_exchange_failure"} 0
corvane_peer_outcome{replica="r1",peer="r2",outcome="unauthenticated_remote_diagnostic"} 0
corvane_peer_outcome{replica="r1",peer="r2",outcome="authenticated_remote_refusal"} 0
corvane_peer_outcome{replica="r1",peer="r3",outcome="unknown"} 0
corvane_peer_outcome{replica="r1",peer="r3",outcome="authenticated_import_receipt"} 0
corvane_peer_outcome{replica="r1",peer="r3",outcome="local_exchange_failure"} 1
corvane_peer_outcome{replica="r1",peer="r3",outcome="unauthenticated_remote_diagnostic"} 0
corvane_peer_outcome{replica="r1",peer="r3",outcome="authenticated_remote_refusal"} 0
# HELP corvane_peer_next_attempt_seconds Seconds until the peer is due again.
# TYPE corvane_peer_next_attempt_seconds gauge
corvane_peer_next_attempt_seconds{replica="r1",peer="r2"} 58.500
corvane_peer_next_attempt_seconds{replica="r1",peer="r3"} 0.000
# HELP corvane_incoming_connections_active Inbound peer connections being served now.
# TYPE corvane_incoming_connections_active gauge
corvane_incoming_connections_active{replica="r1"} 1
# HELP corvane_incoming_connections_peak The most inbound peer connections served at once.
# TYPE corvane_incoming_connections_peak gauge
corvane_incoming_connections_peak{replica="r1"} 3
# HELP corvane_rejected_connections_total Inbound connections closed unread because every worker was busy.
# TYPE corvane_rejected_connections_total counter
corvane_rejected_connections_total{replica="r1"} 5
# HELP corvane_keyless_turned_away_total Inbound connections that proved no key, closed unrecorded once the keyless budget was spent.
# TYPE corvane_keyless_turned_away_total counter
corvane_keyless_turned_away_total{replica="r1"} 6
# HELP corvane_append_worker_failures_total Append workers that ended abnormally.
# TYPE corvane_append_worker_failures_total counter
corvane_append_worker_failures_total{replica="r1"} 0
# HELP corvane_incoming_workers Inbound peer connections served at once at most.
# TYPE corvane_incoming_workers gauge
corvane_incoming_workers{replica="r1"} 4
# HELP corvane_outgoing_workers Outbound exchanges run at once at most.
# TYPE corvane_outgoing_workers gauge
corvane_outgoing_workers{replica="r1"} 1
# HELP corvane_history_length Facts in this replica's history when it last pushed to a peer; absent before any push.
# TYPE corvane_history_length gauge
corvane_history_length{replica="r1"} 12
# HELP corvane_scrubs_run_total Scrubs of the whole store since the daemon started.
# TYPE corvane_scrubs_run_total counter
corvane_scrubs_run_total{replica="r1"} 3
# HELP corvane_scrub_last_complete_age_seconds Seconds since the last scrub that ran to a finding ended; absent before the first.
# TYPE corvane_scrub_last_complete_age_seconds gauge
corvane_scrub_last_complete_age_seconds{replica="r1"} 60.000
# HELP corvane_scrub_last_complete_finding What the last scrub that ran to a finding found: 1 for that finding, 0 for all before the first.
# TYPE corvane_scrub_last_complete_finding gauge
corvane_scrub_last_complete_finding{replica="r1",finding="sound"} 1
corvane_scrub_last_complete_finding{replica="r1",finding="corrupt"} 0
)");
}

// Before anything happened every value the documents hold as null has no
// series, and no family is left with a HELP line but no sample.
TEST(Metrics, NullsHaveNoSeries) {
  // Starts from STATUS so the replica id and peer names stay. Each peer is then reset to a default
  // PeerStatus, whose nullable fields are what this test checks.
  Status fresh = status(STATUS);
  for (auto& [peer, entry] : fresh.peers) entry = PeerStatus{};
  const std::string text = render_metrics(fresh, scrub(NO_SCRUB_YET), NOW_UNIX_MS);
  // Nullable values are the only source of samples for these four families. `find` returning npos
  // shows that not even their HELP or TYPE line was written.
  for (const std::string absent :
       {"corvane_peer_last_success_age_seconds", "corvane_peer_history_count_delta",
        "corvane_history_length", "corvane_scrub_last_complete_age_seconds"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
  // A default peer still gets its outcome series, with the value named unknown set to 1.
  EXPECT_NE(text.find("corvane_peer_outcome{replica=\"r1\",peer=\"r3\",outcome=\"unknown\"} 1\n"),
            std::string::npos);
  // With no complete scrub, both finding series are written at 0, sound before corrupt, rather
  // than left out.
  EXPECT_NE(
      text.find("corvane_scrub_last_complete_finding{replica=\"r1\",finding=\"sound\"} 0\n"
                "corvane_scrub_last_complete_finding{replica=\"r1\",finding=\"corrupt\"} 0\n"),
      std::string::npos);
  EXPECT_NE(text.find("corvane_scrubs_run_total{replica=\"r1\"} 0\n"), std::string::npos);
}

TEST(Metrics, ScrubAgeAndFinding) {
  struct Case {
    const char* what;
    std::uint64_t finished_unix_ms;
    ScrubFinding finding;
    std::string age;
    std::string sound, corrupt;
  };
  // Worked cases. 3'600'001 ms ago reads 3600.001, and a finish exactly at now reads 0.000. A
  // finish 5000 ms after now, as when the clock is set back, is clamped to 0.000 rather than going
  // negative or wrapping.
  const std::vector<Case> cases = {
      {"found corrupt", NOW_UNIX_MS - 3'600'001, ScrubFinding::Corrupt, "3600.001", "0", "1"},
      {"just now", NOW_UNIX_MS, ScrubFinding::Sound, "0.000", "1", "0"},
      {"clock set back", NOW_UNIX_MS + 5'000, ScrubFinding::Sound, "0.000", "1", "0"},
  };
  for (const auto& c : cases) {
    ScrubStatus book = scrub(NO_SCRUB_YET);
    // Only `last_complete_scrub` is set, with duration 1 and no error. `last_scrub` stays null
    // from NO_SCRUB_YET.
    book.last_complete_scrub = ScrubRun{c.finished_unix_ms, 1, c.finding, std::nullopt};
    const std::string text = render_metrics(status(STATUS), book, NOW_UNIX_MS);
    EXPECT_NE(text.find("corvane_scrub_last_complete_age_seconds{replica=\"r1\"} " + c.age + "\n"),
              std::string::npos)
        << c.what;
    // The trailing c checks that the sound sample's line is followed directly by another line
    // starting with c, the corrupt series.
    EXPECT_NE(text.find("finding=\"sound\"} " + c.sound + "\nc"), std::string::npos) << c.what;
    EXPECT_NE(text.find("finding=\"corrupt\"} " + c.corrupt + "\n"), std::string::npos) << c.what;
  }
}

TEST(Metrics, LabelValuesAreEscaped) {
  EXPECT_EQ(label_value(R"(plain-r1_x.y:z)"), R"(plain-r1_x.y:z)");
  // Each of backslash, double quote and line feed becomes a backslash followed by itself, or by n
  // for the line feed.
  EXPECT_EQ(label_value("a\\b\"c\nd"), R"(a\\b\"c\nd)");
  EXPECT_EQ(label_value("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9");  // UTF-8 passes as it is

  // Both the replica label and the peer label go through `label_value`. Left raw, the peer name's
  // backslash and line feed would break the sample line.
  Status odd = status(STATUS);
  odd.replica_id = "r\"1";
  odd.peers = {{"p\\2\n", PeerStatus{}}};
  const std::string text = render_metrics(odd, scrub(NO_SCRUB_YET), NOW_UNIX_MS);
  EXPECT_NE(text.find(R"(corvane_peer_failures_total{replica="r\"1",peer="p\\2\n"} 0)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(corvane_scrubs_run_total{replica="r\"1"} 0)"), std::string::npos);
}

// Counters past what a double holds exactly, and the widest delta, are
// written as the integers they are.
TEST(Metrics, WideValuesKeepEveryDigit) {
  // The uint64 maximum, 18446744073709551615, lies far above 2^53, the limit below which a double
  // holds every integer, so a pass through a double would alter its last digits.
  Status wide = status(STATUS);
  PeerStatus& r2 = wide.peers.at("r2");
  r2.failures = std::numeric_limits<std::uint64_t>::max();
  // The delta is an Int128, so minus the uint64 maximum fits and must come out with its sign and
  // every digit.
  r2.history_count_delta = -static_cast<Int128>(std::numeric_limits<std::uint64_t>::max());
  // An age of the uint64 maximum in milliseconds must read as 18446744073709551 whole seconds and
  // .615, digit for digit.
  r2.last_success_age_ms = std::numeric_limits<std::uint64_t>::max();
  const std::string text = render_metrics(wide, scrub(SCRUB), NOW_UNIX_MS);
  EXPECT_NE(text.find("peer=\"r2\"} 18446744073709551615\n"), std::string::npos);
  EXPECT_NE(text.find("peer=\"r2\"} -18446744073709551615\n"), std::string::npos);
  EXPECT_NE(text.find("peer=\"r2\"} 18446744073709551.615\n"), std::string::npos);
}

}  // namespace
}  // namespace corvane_manager_resident_lab::ctl
