/*
 * Runs the scheduled scrub and keeps its record. scrub_once opens the configured store, scrubs it
 * and times the attempt, and finding_of sorts the result into sound, corrupt or incomplete.
 * ScrubBook holds the count and the last runs under its mutex. scrub_store alternates a scrub and
 * a wait, checking the stop flag before each scrub and every SCRUB_STOP_POLL while waiting.
 */
#include "lib/scrub.h"

#include <thread>
#include <variant>

#include "durable/error.h"
#include "lib/append_store.h"
#include "lib/configuration.h"
#include "lib/shared.h"

namespace corvane_manager_resident_lab {

namespace {

namespace durable = corvane_manager_ha_lab::durable;

// Only a Corrupt error counts as corrupt; every other error, an open failure included, counts as
// incomplete.
ScrubFinding finding_of(const std::expected<void, durable::DurableError>& result) {
  if (result) return ScrubFinding::Sound;
  if (std::holds_alternative<durable::DurableError::Corrupt>(result.error().variant())) {
    return ScrubFinding::Corrupt;
  }
  return ScrubFinding::Incomplete;
}

// One scrub of the configured store, timed.
ScrubRun scrub_once(const Configuration& configuration) {
  const auto started = Clock::now();
  std::expected<void, durable::DurableError> result;
  // An open failure becomes the result, so it is recorded with the open error's text.
  if (auto opened = store(configuration); opened) {
    result = opened->scrub();
  } else {
    result = std::unexpected(opened.error());
  }
  ScrubRun run;
  run.duration_ms = whole_ms(Clock::now() - started);
  // Duration comes from the steady clock, the finish time from the wall clock.
  run.finished_unix_ms = whole_ms(std::chrono::system_clock::now().time_since_epoch());
  run.finding = finding_of(result);
  if (!result) run.error = result.error().text();
  return run;
}

}  // namespace

void ScrubBook::record(const ScrubRun& run) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++status_.scrubs_run;
  status_.last_scrub = run;
  // An incomplete run replaces last_scrub but keeps last_complete_scrub, so a storage error never
  // hides an earlier corrupt finding.
  if (run.finding != ScrubFinding::Incomplete) status_.last_complete_scrub = run;
}

ScrubStatus ScrubBook::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  ScrubStatus status = status_;
  status.scrub_interval_ms = whole_ms(SCRUB_INTERVAL);
  return status;
}

void scrub_store(const Configuration& configuration, Shared& shared) {
  for (;;) {
    if (shared.stop.load()) return;
    shared.scrubs.record(scrub_once(configuration));
    // The wait starts after the scrub ends, so scrubs begin SCRUB_INTERVAL plus a scrub's duration
    // apart.
    const auto due = Clock::now() + SCRUB_INTERVAL;
    while (Clock::now() < due) {
      if (shared.stop.load()) return;
      std::this_thread::sleep_for(SCRUB_STOP_POLL);
    }
  }
}

}  // namespace corvane_manager_resident_lab
