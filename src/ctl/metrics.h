// `metrics`: the status and scrub status documents in the Prometheus text
// exposition format, for node_exporter's textfile collector.
//
// Every series carries the label `replica`; the per-peer ones also `peer`.
// A value the documents hold as null (a peer never reached, no scrub ended
// yet) has no series rather than a made-up number; an enumerated value
// (a peer's outcome, the last complete scrub's finding) is one series per
// possible value, 1 for the current one and 0 for the others.
//
// Pure functions of read documents; safe from any thread.
#ifndef CORVANE_MANAGERD_CTL_METRICS_H
#define CORVANE_MANAGERD_CTL_METRICS_H

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/scrub.h"
#include "lib/status.h"

namespace corvane_manager_resident_lab::ctl {

// `text` as the inside of a quoted label value: backslash, double quote
// and line feed escaped.
std::string label_value(std::string_view text);

// The exposition of both documents. `now_unix_ms` (wall-clock time in
// milliseconds since 1970) dates the last complete scrub.
std::string render_metrics(const Status& status, const ScrubStatus& scrub,
                           std::uint64_t now_unix_ms);

}  // namespace corvane_manager_resident_lab::ctl

#endif
