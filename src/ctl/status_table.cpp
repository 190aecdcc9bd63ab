/*
 * Renders a status document as plain text. It writes five labelled counter lines, then, when there
 * are peers, a table built by lay_out with one row per peer, in the order status.peers iterates.
 * short_duration and delta_text turn ages, waits and history deltas into short cells.
 * history_length condenses the peers' snapshots into the history line.
 */
#include "ctl/status_table.h"

#include <algorithm>
#include <vector>

#include "json_record.h"

namespace corvane_manager_resident_lab::ctl {

namespace {

namespace json = corvane_manager_ha_lab::json;

// Pads to two digits, so 5 gives "05".
std::string two_digits(std::uint64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Columns separated by two spaces; numbers flush right, text flush left.
struct Column {
  std::string heading;
  bool right = false;
};

// Each column is as wide as its heading or its widest cell. A row must not have more cells than
// there are columns, because widths is indexed by cell position.
std::string lay_out(const std::vector<Column>& columns,
                    const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const Column& c : columns) widths.push_back(c.heading.size());
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  const auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const std::string pad(widths[i] - cells[i].size(), ' ');
      const bool last = i + 1 == cells.size();
      if (i > 0) out += "  ";
      // Right-aligned cells take their padding in front and left-aligned ones behind. The last
      // column gets no padding, so lines carry no trailing spaces.
      out += columns[i].right ? pad + cells[i] : cells[i] + (last ? "" : pad);
    }
    return out + "\n";
  };
  std::vector<std::string> headings;
  for (const Column& c : columns) headings.push_back(c.heading);
  std::string out = line(headings);
  for (const auto& row : rows) out += line(row);
  return out;
}

std::string delta_text(const std::optional<Int128>& delta) {
  if (!delta) return "-";
  // Positive deltas get an explicit "+", so 3 prints "+3". Negatives print their own sign, as in
  // "-1", zero prints "0", and a missing delta prints "-".
  return (*delta > 0 ? "+" : "") + json::to_json(*delta);
}

}  // namespace

std::optional<std::uint64_t> history_length(const Status& status) {
  std::optional<std::uint64_t> longest;
  for (const auto& [peer, entry] : status.peers) {
    if (entry.local_history_len_at_attempt) {
      // value_or(0) lets a lone snapshot of 0 still yield 0 rather than nothing. Peers without a
      // snapshot are skipped.
      longest = std::max(longest.value_or(0), *entry.local_history_len_at_attempt);
    }
  }
  return longest;
}

std::string short_duration(std::uint64_t ms) {
  const std::uint64_t s = ms / 1000;
  if (ms < 60'000) {
    // Tenths below a minute, rounded down so that "due in 0.0s" never hides
    // a wait.
    return std::to_string(s) + "." + std::to_string(ms % 1000 / 100) + "s";
  }
  // For 725'000 ms, s is 725, which is 12 minutes and 5 seconds, so "12m05s". Each larger unit
  // likewise keeps one smaller unit and drops the rest.
  if (s < 3600) return std::to_string(s / 60) + "m" + two_digits(s % 60) + "s";
  if (s < 86'400) return std::to_string(s / 3600) + "h" + two_digits(s % 3600 / 60) + "m";
  return std::to_string(s / 86'400) + "d" + two_digits(s % 86'400 / 3600) + "h";
}

std::string status_table(const Status& status) {
  const auto history = history_length(status);
  std::string out;
  // Labels are padded by hand to one width so the values line up.
  out += "replica      " + status.replica_id + "\n";
  out += "history      " +
         (history ? std::to_string(*history) + " facts at the last push" : "no push yet") + "\n";
  out += "incoming     " + std::to_string(status.active_incoming) + " active, " +
         std::to_string(status.peak_incoming) + " at most, limit " +
         std::to_string(status.incoming_limit) + "\n";
  out += "turned away  " + std::to_string(status.rejected_connections) +
         " rejected (workers busy), " + std::to_string(status.keyless_turned_away) + " keyless\n";
  out += "appends      " + std::to_string(status.append_worker_failures) + " worker failures\n";
  // Without peers, the table and its heading row are left out.
  if (status.peers.empty()) return out + "\nno peers\n";

  const std::vector<Column> columns = {
      {"peer"},           {"outcome"},      {"successes", true},
      {"failures", true}, {"last success"}, {"history delta", true},
      {"next attempt"},
  };
  std::vector<std::vector<std::string>> rows;
  for (const auto& [peer, entry] : status.peers) {
    rows.push_back({
        peer,
        std::string(json::enum_text(entry.outcome)),
        std::to_string(entry.authenticated_successes),
        std::to_string(entry.failures),
        entry.last_success_age_ms ? short_duration(*entry.last_success_age_ms) + " ago" : "never",
        delta_text(entry.history_count_delta),
        entry.next_attempt_in_ms == 0 ? "due" : "in " + short_duration(entry.next_attempt_in_ms),
    });
  }
  return out + "\n" + lay_out(columns, rows);
}

}  // namespace corvane_manager_resident_lab::ctl
