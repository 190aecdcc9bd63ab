// `status --table`: the status document laid out for people, the replica
// and its counters first, then one row per peer.
//
// Pure functions of a read document; safe from any thread.
#ifndef CORVANE_MANAGERD_CTL_STATUS_TABLE_H
#define CORVANE_MANAGERD_CTL_STATUS_TABLE_H

#include <cstdint>
#include <optional>
#include <string>

#include "lib/status.h"

namespace corvane_manager_resident_lab::ctl {

// The replica's history length as the status document knows it: the
// length when it last pushed to a peer, the largest of the peers'
// `local_history_len_at_attempt` (the history only grows). Nothing before
// any push took a snapshot.
std::optional<std::uint64_t> history_length(const Status& status);

// "0.4s", "12.5s", "95s", "12m05s", "3h04m", "2d03h": a duration in the
// largest units that keep it short.
std::string short_duration(std::uint64_t milliseconds);

// The table, each line ending in a newline.
std::string status_table(const Status& status);

}  // namespace corvane_manager_resident_lab::ctl

#endif
