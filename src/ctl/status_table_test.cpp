/*
 * Pins the exact text of status_table. It covers duration formatting at each unit boundary, how
 * history_length treats missing and zero snapshots, and the full table for a parsed status
 * document with three peers. That includes the nulls carried by a peer that never succeeded, and
 * then the output once there are no peers.
 */
#include "ctl/status_table.h"

#include <gtest/gtest.h>

#include "json_record.h"

namespace corvane_manager_resident_lab::ctl {
namespace {

namespace json = corvane_manager_ha_lab::json;

TEST(StatusTable, DurationsInTheLargestUnitsThatKeepThemShort) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0.0s"},          {99, "0.0s"},          {450, "0.4s"},          {12'599, "12.5s"},
      {59'999, "59.9s"},    {60'000, "1m00s"},     {725'000, "12m05s"},    {3'599'999, "59m59s"},
      {3'600'000, "1h00m"}, {11'040'000, "3h04m"}, {86'399'999, "23h59m"}, {97'200'000, "1d03h"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(short_duration(ms), text) << ms;
}

TEST(StatusTable, HistoryLengthIsTheLongestSnapshotPushed) {
  Status status;
  // With no peers, or only peers that never took a snapshot, there is no history length.
  EXPECT_EQ(history_length(status), std::nullopt);
  status.peers["r2"].local_history_len_at_attempt = std::nullopt;
  EXPECT_EQ(history_length(status), std::nullopt);
  status.peers["r3"].local_history_len_at_attempt = 0;
  // A snapshot of 0 counts: it gives 0, not nothing.
  EXPECT_EQ(history_length(status), 0u);
  status.peers["r2"].local_history_len_at_attempt = 12;
  status.peers["r4"].local_history_len_at_attempt = 9;
  // The largest snapshot wins, whichever peer holds it.
  EXPECT_EQ(history_length(status), 12u);
}

TEST(StatusTable, OneRowPerPeerUnderTheCounters) {
  // The document is parsed rather than built, so this test also covers how status fields are read
  // from JSON.
  auto status = json::from_json<Status>(
      R"({"kind":"resident_observation","replica_id":"r1",)"
      R"("canonical_inspection_available_via":"--inspect-store","peers":{)"
      R"("r2":{"authenticated_successes":1234,"failures":2,"last_success_age_ms":1500,)"
      R"("acknowledged_history_len":15,"local_history_len_at_attempt":12,"history_count_delta":3,)"
      R"("outcome":"authenticated_import_receipt","next_attempt_in_ms":58500},)"
      R"("r3":{"authenticated_successes":0,"failures":4,"last_success_age_ms":null,)"
      R"("acknowledged_history_len":null,"local_history_len_at_attempt":null,)"
      R"("history_count_delta":null,"outcome":"local_exchange_failure","next_attempt_in_ms":0},)"
      R"("r4":{"authenticated_successes":9,"failures":0,"last_success_age_ms":725000,)"
      R"("acknowledged_history_len":10,"local_history_len_at_attempt":11,"history_count_delta":-1,)"
      R"("outcome":"authenticated_import_receipt","next_attempt_in_ms":0}},)"
      R"("active_incoming":1,"peak_incoming":3,"rejected_connections":5,"keyless_turned_away":6,)"
      R"("append_worker_failures":0,"incoming_limit":4,"outgoing_limit":1,)"
      R"("activation_authority":false})");
  ASSERT_TRUE(status) << status.error().text();
  // Column widths come from the widest cell or heading; "authenticated_import_receipt" sets the
  // outcome column. Numbers sit right-aligned under their headings. r3's null age and delta print
  // as "never" and "-", and its zero wait prints as "due".
  EXPECT_EQ(status_table(*status),
            "replica      r1\n"
            "history      12 facts at the last push\n"
            "incoming     1 active, 3 at most, limit 4\n"
            "turned away  5 rejected (workers busy), 6 keyless\n"
            "appends      0 worker failures\n"
            "\n"
            "peer  outcome                       successes  failures  last success  "
            "history delta  next attempt\n"
            "r2    authenticated_import_receipt       1234         2  1.5s ago      "
            "           +3  in 58.5s\n"
            "r3    local_exchange_failure                0         4  never         "
            "            -  due\n"
            "r4    authenticated_import_receipt          9         0  12m05s ago    "
            "           -1  due\n");

  // Clearing the peers also removes every snapshot, so the history line falls back to "no push
  // yet".
  status->peers.clear();
  // Only the tail is compared; the table is replaced by "no peers".
  EXPECT_TRUE(
      status_table(*status).ends_with("history      no push yet\n"
                                      "incoming     1 active, 3 at most, limit 4\n"
                                      "turned away  5 rejected (workers busy), 6 keyless\n"
                                      "appends      0 worker failures\n"
                                      "\n"
                                      "no peers\n"));
}

}  // namespace
}  // namespace corvane_manager_resident_lab::ctl
