// The daemon's scheduled scrub: the whole-store verification of its store
// right after start and then every SCRUB_INTERVAL, on a worker of its own,
// and the book of what the scrubs found, which an operator reads through the
// "scrub_status" control request.
//
// A scrub runs in a read transaction on a connection of its own, so appends
// and exchanges go on meanwhile. One that finds the store corrupt fails it
// for writing (see `Store::scrub`); the book then says what it found.
//
// `ScrubBook` is thread-safe: the scrub worker records, the control server
// reads, each under its mutex for one copy.
#ifndef CORVANE_MANAGERD_SCRUB_H
#define CORVANE_MANAGERD_SCRUB_H

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json_record.h"

namespace corvane_manager_resident_lab {

struct Configuration;
struct Shared;

// How often the store is scrubbed after the scrub at start. A change made
// behind the store's back that leaves its files as this process's own
// commit left them is found at most this long after it was made.
inline constexpr std::chrono::hours SCRUB_INTERVAL{1};

// How often the scrub worker looks whether the daemon is stopping.
inline constexpr std::chrono::milliseconds SCRUB_STOP_POLL{200};

enum class ScrubFinding {
  Sound,       // every stored row proven
  Corrupt,     // the store is failed for writing
  Incomplete,  // the scrub could not run to the end (a storage error)
};

// One scrub, as it ended.
struct ScrubRun {
  std::uint64_t finished_unix_ms = 0;
  std::uint64_t duration_ms = 0;
  ScrubFinding finding = ScrubFinding::Sound;
  std::optional<std::string> error;  // the error's text unless sound

  friend bool operator==(const ScrubRun&, const ScrubRun&) = default;
};

// The answer to "scrub_status".
struct ScrubStatus {
  std::uint64_t scrub_interval_ms = 0;
  std::uint64_t scrubs_run = 0;
  std::optional<ScrubRun> last_scrub;           // whatever its finding
  std::optional<ScrubRun> last_complete_scrub;  // the last that was sound or corrupt

  friend bool operator==(const ScrubStatus&, const ScrubStatus&) = default;
};

class ScrubBook {
 public:
  void record(const ScrubRun& run);
  ScrubStatus status() const;

 private:
  mutable std::mutex mutex_;
  ScrubStatus status_;  // guarded by mutex_
};

// The scrub worker's body: scrubs the configured store at once and then
// every SCRUB_INTERVAL until `shared.stop`, recording each run in
// `shared.scrubs`. A store that cannot even be opened is recorded as an
// incomplete scrub.
void scrub_store(const Configuration& configuration, Shared& shared);

}  // namespace corvane_manager_resident_lab

namespace corvane_manager_ha_lab::json {

template <>
struct Enum<corvane_manager_resident_lab::ScrubFinding> {
  using F = corvane_manager_resident_lab::ScrubFinding;
  static constexpr std::string_view name = "ScrubFinding";
  static constexpr std::array entries = std::to_array<EnumEntry<F>>({
      {F::Sound, "sound"},
      {F::Corrupt, "corrupt"},
      {F::Incomplete, "incomplete"},
  });
};

template <>
struct Record<corvane_manager_resident_lab::ScrubRun> {
  using R = corvane_manager_resident_lab::ScrubRun;
  static constexpr std::string_view name = "ScrubRun";
  static constexpr auto fields = std::tuple{
      field("finished_unix_ms", &R::finished_unix_ms), field("duration_ms", &R::duration_ms),
      field("finding", &R::finding), field("error", &R::error)};
};

template <>
struct Record<corvane_manager_resident_lab::ScrubStatus> {
  using S = corvane_manager_resident_lab::ScrubStatus;
  static constexpr std::string_view name = "ScrubStatus";
  static constexpr auto fields = std::tuple{
      field("scrub_interval_ms", &S::scrub_interval_ms), field("scrubs_run", &S::scrubs_run),
      field("last_scrub", &S::last_scrub), field("last_complete_scrub", &S::last_complete_scrub)};
};

}  // namespace corvane_manager_ha_lab::json

#endif
