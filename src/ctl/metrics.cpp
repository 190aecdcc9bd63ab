/*
 * Turns a replica's status and scrub status into the Prometheus text exposition format. Each
 * metric is first collected as a Family holding already formatted samples. Per-peer families come
 * first, then replica-wide ones, then scrub ones, and render_metrics writes them in that order. A
 * family with no samples is left out entirely, so optional gauges vanish rather than read zero.
 */
#include "ctl/metrics.h"

#include <optional>
#include <utility>
#include <vector>

#include "ctl/status_table.h"
#include "json_record.h"

namespace corvane_manager_resident_lab::ctl {

namespace {

namespace json = corvane_manager_ha_lab::json;

using Labels = std::vector<std::pair<std::string_view, std::string>>;

// One metric: its name, help and type, and its samples, each a label set
// and a value already written as the format wants it.
struct Family {
  std::string_view name;
  std::string_view help;
  std::string_view type;  // "counter" or "gauge"
  // Defaults to empty so a Family can be brace-initialized from just name, help and type.
  std::vector<std::pair<Labels, std::string>> samples = {};

  void add(Labels labels, std::string value) {
    samples.emplace_back(std::move(labels), std::move(value));
  }
};

// Milliseconds as seconds with three decimals, exactly.
std::string seconds(std::uint64_t ms) {
  // Integer arithmetic with no floating point. 1234 ms gives 1234, then "234", then "1.234"; 5 ms
  // gives 1005, then "005", then "0.005".
  const std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
  return std::to_string(ms / 1000) + "." + fraction;
}

std::string number(std::uint64_t n) { return std::to_string(n); }

void write(std::string& out, const Family& family) {
  // A family with no series says nothing.
  if (family.samples.empty()) return;
  out += "# HELP " + std::string(family.name) + " " + std::string(family.help) + "\n";
  out += "# TYPE " + std::string(family.name) + " " + std::string(family.type) + "\n";
  for (const auto& [labels, value] : family.samples) {
    // Label values go through label_value, but the sample value is appended as given because it is
    // already formatted.
    out += family.name;
    out += "{";
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) out += ",";
      out += std::string(labels[i].first) + "=\"" + label_value(labels[i].second) + "\"";
    }
    out += "} " + value + "\n";
  }
}

std::vector<Family> peer_families(const Status& status) {
  Family successes{"corvane_peer_authenticated_successes_total",
                   "Completed authenticated exchanges with the peer since the daemon started.",
                   "counter"};
  Family failures{"corvane_peer_failures_total",
                  "Failed exchange attempts with the peer since the daemon started.", "counter"};
  Family age{"corvane_peer_last_success_age_seconds",
             "Seconds since the last successful exchange with the peer; absent before the first.",
             "gauge"};
  Family delta{"corvane_peer_history_count_delta",
               "Facts the peer acknowledged minus facts held here at the last attempt; absent "
               "unless that attempt succeeded.",
               "gauge"};
  Family outcome{"corvane_peer_outcome",
                 "What the last attempt with the peer came to: 1 for the current outcome.",
                 "gauge"};
  Family next{"corvane_peer_next_attempt_seconds", "Seconds until the peer is due again.", "gauge"};
  // Age and delta get a sample only when the peer has that value. The outcome family gets one
  // sample for each possible PeerOutcome, set to 1 for the current one and 0 for the rest.
  for (const auto& [peer, entry] : status.peers) {
    const Labels labels = {{"replica", status.replica_id}, {"peer", peer}};
    successes.add(labels, number(entry.authenticated_successes));
    failures.add(labels, number(entry.failures));
    if (entry.last_success_age_ms) age.add(labels, seconds(*entry.last_success_age_ms));
    // Formatted with the JSON writer instead of number(), which takes only unsigned values, while
    // a delta is a difference.
    if (entry.history_count_delta) delta.add(labels, json::to_json(*entry.history_count_delta));
    for (const auto& possible : json::Enum<PeerOutcome>::entries) {
      Labels with_outcome = labels;
      with_outcome.emplace_back("outcome", std::string(possible.text));
      outcome.add(std::move(with_outcome), possible.value == entry.outcome ? "1" : "0");
    }
    next.add(labels, seconds(entry.next_attempt_in_ms));
  }
  // The order of this list is the order the families appear in the output.
  return {std::move(successes), std::move(failures), std::move(age),
          std::move(delta),     std::move(outcome),  std::move(next)};
}

std::vector<Family> replica_families(const Status& status) {
  const Labels replica = {{"replica", status.replica_id}};
  // Builds a family with exactly one sample, labelled with the replica alone.
  const auto one = [&](std::string_view name, std::string_view help, std::string_view type,
                       std::uint64_t value) {
    Family family{name, help, type, {}};
    family.add(replica, number(value));
    return family;
  };
  std::vector<Family> out = {
      one("corvane_incoming_connections_active", "Inbound peer connections being served now.",
          "gauge", status.active_incoming),
      one("corvane_incoming_connections_peak", "The most inbound peer connections served at once.",
          "gauge", status.peak_incoming),
      one("corvane_rejected_connections_total",
          "Inbound connections closed unread because every worker was busy.", "counter",
          status.rejected_connections),
      one("corvane_keyless_turned_away_total",
          "Inbound connections that proved no key, closed unrecorded once the keyless budget "
          "was spent.",
          "counter", status.keyless_turned_away),
      one("corvane_append_worker_failures_total", "Append workers that ended abnormally.",
          "counter", status.append_worker_failures),
      one("corvane_incoming_workers", "Inbound peer connections served at once at most.", "gauge",
          status.incoming_limit),
      one("corvane_outgoing_workers", "Outbound exchanges run at once at most.", "gauge",
          status.outgoing_limit),
  };
  Family history{"corvane_history_length",
                 "Facts in this replica's history when it last pushed to a peer; absent before "
                 "any push.",
                 "gauge"};
  // With no length known the family stays empty, and write() leaves it out.
  if (auto length = history_length(status)) history.add(replica, number(*length));
  out.push_back(std::move(history));
  return out;
}

std::vector<Family> scrub_families(const std::string& replica_id, const ScrubStatus& scrub,
                                   std::uint64_t now_unix_ms) {
  const Labels replica = {{"replica", replica_id}};
  Family runs{"corvane_scrubs_run_total", "Scrubs of the whole store since the daemon started.",
              "counter"};
  runs.add(replica, number(scrub.scrubs_run));
  Family age{"corvane_scrub_last_complete_age_seconds",
             "Seconds since the last scrub that ran to a finding ended; absent before the first.",
             "gauge"};
  Family finding{"corvane_scrub_last_complete_finding",
                 "What the last scrub that ran to a finding found: 1 for that finding, 0 for "
                 "all before the first.",
                 "gauge"};
  const auto& last = scrub.last_complete_scrub;
  if (last) {
    // A clock set back makes the end look ahead of now: it is then as
    // recent as can be.
    const std::uint64_t finished = last->finished_unix_ms;
    // For example, if now is 10000 and the scrub finished at 12000, the age is reported as 0.000.
    age.add(replica, seconds(now_unix_ms > finished ? now_unix_ms - finished : 0));
  }
  // Both findings are always emitted, so before the first complete scrub both read 0.
  for (const ScrubFinding possible : {ScrubFinding::Sound, ScrubFinding::Corrupt}) {
    Labels labels = replica;
    labels.emplace_back("finding", std::string(json::enum_text(possible)));
    finding.add(std::move(labels), last && last->finding == possible ? "1" : "0");
  }
  return {std::move(runs), std::move(age), std::move(finding)};
}

}  // namespace

// Escapes each character separately, so a backslash added for one escape is never escaped again.
// Only backslash, double quote and newline are changed.
std::string label_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// now_unix_ms feeds only the scrub age; the peer ages arrive already computed in `status`.
std::string render_metrics(const Status& status, const ScrubStatus& scrub,
                           std::uint64_t now_unix_ms) {
  std::string out;
  for (const Family& family : peer_families(status)) write(out, family);
  for (const Family& family : replica_families(status)) write(out, family);
  for (const Family& family : scrub_families(status.replica_id, scrub, now_unix_ms)) {
    write(out, family);
  }
  return out;
}

}  // namespace corvane_manager_resident_lab::ctl
