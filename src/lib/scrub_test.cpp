/*
 * Checks that a new ScrubBook is empty, and that an incomplete scrub recorded after a corrupt one
 * replaces last_scrub but keeps the corrupt run as last_complete_scrub.
 */
#include "lib/scrub.h"

#include <gtest/gtest.h>

#include "json_writer.h"

namespace corvane_manager_resident_lab {
namespace {

namespace json = corvane_manager_ha_lab::json;

TEST(ScrubBook, AnIncompleteScrubNeverHidesWhatTheLastCompleteOneFound) {
  ScrubBook book;
  // An empty book still reports the interval: one hour is 3600000 ms, and both last runs are null.
  EXPECT_EQ(json::to_json(book.status()),
            R"({"scrub_interval_ms":3600000,"scrubs_run":0,"last_scrub":null,)"
            R"("last_complete_scrub":null})");

  const ScrubRun corrupt{.finished_unix_ms = 5,
                         .duration_ms = 2,
                         .finding = ScrubFinding::Corrupt,
                         .error = "corrupt: stored fact hash mismatch"};
  const ScrubRun incomplete{.finished_unix_ms = 9,
                            .duration_ms = 1,
                            .finding = ScrubFinding::Incomplete,
                            .error = "storage: database is locked"};
  book.record(corrupt);
  // Recorded second, so it becomes last_scrub while last_complete_scrub stays the corrupt run.
  book.record(incomplete);
  const ScrubStatus status = book.status();
  EXPECT_EQ(status.scrubs_run, 2u);
  EXPECT_EQ(status.last_scrub, incomplete);
  EXPECT_EQ(status.last_complete_scrub, corrupt);
  EXPECT_EQ(json::to_json(corrupt), R"({"finished_unix_ms":5,"duration_ms":2,"finding":"corrupt",)"
                                    R"("error":"corrupt: stored fact hash mismatch"})");
}

}  // namespace
}  // namespace corvane_manager_resident_lab
