/*
 * Turns the JSON document printed by the store inspection into one HTML page. `run_report` parses
 * the arguments, reads the bytes from a file or from `in`, and parses them with `read_inspection`.
 * It then writes `render_report`'s page to `out` or a file. `render_report` first maps each fact's
 * event id to its index in `ordered_facts`. `conflicts` uses that map to link to the rows
 * `history` gives the id `fact-N`, and then the page's sections are joined in a fixed order. Text
 * taken from the document reaches the HTML through `escape_html`, directly or through `code` and
 * `badge`.
 */
#include "ctl/report.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "json_enum.h"
#include "json_record.h"
#include "os_error.h"

namespace corvane_manager_resident_lab::ctl {

namespace {

namespace json = corvane_manager_ha_lab::json;
namespace durable = corvane_manager_ha_lab::durable;
using corvane_manager_ha_lab::Conflict;
using corvane_manager_ha_lab::Fact;
using corvane_manager_ha_lab::SubjectKey;

// Printed to `out` for --help and after a usage problem to `err`.
constexpr std::string_view USAGE =
    "usage: corvane-managerctl report [FILE|-] [--out FILE]\n"
    "\n"
    "Reads the JSON document that corvane-managerd --inspect-store prints (FILE, or\n"
    "standard input when FILE is absent or -) and writes one self-contained HTML\n"
    "page describing the store to standard output, or to --out FILE. Exits 0 when\n"
    "written, 1 when the document cannot be read or the page not written, 2 on a\n"
    "usage error.\n";

// Inlined into the page's style element, since the content security policy in `head` forbids
// loading any stylesheet. The class names here match the ones the renderers below emit.
constexpr std::string_view STYLE = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#1b1b1b;background:#fff}
h1{font-size:1.5em;margin:0 0 .2em}h2{font-size:1.2em;margin:1.6em 0 .5em;border-bottom:1px solid #ccc}
h3{font-size:1em;margin:1em 0 .3em}code,.mono{font-family:ui-monospace,monospace;font-size:.92em;word-break:break-all}
table{border-collapse:collapse;margin:.3em 0}th,td{border:1px solid #ddd;padding:.2em .5em;text-align:left;vertical-align:top}
th{background:#f3f3f3}.none{color:#666;font-style:italic}
.conflict{background:#fde4e4}.conflict>td:first-child{border-left:4px solid #c62828}
.subject.conflict{border-left:4px solid #c62828;padding-left:.6em;background:#fff6f6}
.badge{display:inline-block;padding:0 .4em;border-radius:.6em;font-size:.8em;font-weight:600}
.badge.bad{background:#c62828;color:#fff}.badge.warn{background:#ef8f00;color:#fff}.badge.ok{background:#2e7d32;color:#fff}
.current{font-weight:600}.attempt{border:1px solid #ddd;margin:.4em 0;padding:.3em .6em}
.attempt.incomplete{border:2px dashed #ef8f00;background:#fff8ec}
ol.timeline{list-style:none;display:flex;flex-wrap:wrap;gap:.3em;padding:0;margin:.3em 0}
ol.timeline li{border:1px solid #bbb;border-radius:4px;padding:.2em .4em;background:#fafafa}
ol.timeline li.accepted{border-color:#2e7d32}ol.timeline li.failed{border-color:#c62828;background:#fff0f0}
)";

// Makes a std::string from a view so it can be joined with `+` to string literals.
std::string text_of(std::string_view v) { return std::string(v); }

// The enum's JSON text as a string. Callers pass it through `escape_html` or `badge` before it
// enters the page.
template <class E>
std::string enum_of(E value) {
  return text_of(json::enum_text(value));
}

std::string code(std::string_view text) { return "<code>" + escape_html(text) + "</code>"; }

// An absent value shows as an italic "none", which keeps it apart from an empty string, which
// shows as empty code.
std::string optional_code(const std::optional<std::string>& text) {
  return text ? code(*text) : "<span class=\"none\">none</span>";
}

// `kind` goes into the class attribute unescaped, so it must be a fixed class name. Each call in
// this document passes "ok", "bad" or "warn". `text` is escaped.
std::string badge(std::string_view kind, std::string_view text) {
  return "<span class=\"badge " + text_of(kind) + "\">" + escape_html(text) + "</span>";
}

// Where each fact sits in the history, for links from conflicts.
using Anchors = std::map<std::string, std::size_t>;

// An id with no fact in the history is shown as plain code with no link.
std::string fact_link(const Anchors& anchors, const std::string& event_id) {
  const auto at = anchors.find(event_id);
  if (at == anchors.end()) return code(event_id);
  return "<a href=\"#fact-" + std::to_string(at->second) + "\">" + code(event_id) + "</a>";
}

// The meta policy sets default-src to none and allows only inline style, so the page loads nothing
// and runs no script.
std::string head(const durable::CanonicalStoreInspection& store) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
         "style-src 'unsafe-inline'\">\n<title>Store of " +
         escape_html(store.replica_id) + " in " + escape_html(store.logical_manager_id) +
         "</title>\n<style>" + text_of(STYLE) + "</style></head>\n<body>\n";
}

// "Sound" here means only that the conflict list is empty. The badge says "1 conflict" or "N
// conflicts".
std::string summary(const durable::CanonicalStoreInspection& store) {
  const bool sound = store.conflicts.empty();
  std::string out =
      "<h1>Store of replica " + code(store.replica_id) + "</h1>\n<p>Group " +
      code(store.logical_manager_id) + " &middot; schema " + std::to_string(store.schema_version) +
      " &middot; SQLite integrity " + code(store.sqlite_integrity_result) + " &middot; " +
      (sound ? badge("ok", "no conflicts")
             : badge("bad", std::to_string(store.conflicts.size()) +
                                (store.conflicts.size() == 1 ? " conflict" : " conflicts"))) +
      "</p>\n";
  out +=
      "<h2 id=\"digests\">Digests</h2>\n<table><tr><th>Set</th><th>Count</th><th>SHA-256</th>"
      "<th>Compare</th></tr>\n";
  // Appends one digest row to `out` through the reference capture.
  auto row = [&](std::string_view name, std::uint64_t count, const std::string& digest,
                 std::string_view compare) {
    out += "<tr><td>" + text_of(name) + "</td><td>" + std::to_string(count) + "</td><td>" +
           code(digest) + "</td><td>" + text_of(compare) + "</td></tr>\n";
  };
  row("logical history", store.history_count, store.logical_history_sha256,
      "equal on every replica holding the same history");
  row("receipt set", store.receipt_count, store.receipt_set_sha256, "local to this replica");
  row("audit set", store.audit_event_count, store.audit_set_sha256, "local to this replica");
  out += "</table>\n";
  return out;
}

std::string conflicts(const durable::CanonicalStoreInspection& store, const Anchors& anchors) {
  std::string out = "<h2 id=\"conflicts\">Conflicts</h2>\n";
  if (store.conflicts.empty()) {
    out += "<p class=\"none\">No conflicts.</p>\n";
  } else {
    out += "<table><tr><th>Kind</th><th>Resource</th><th>Facts involved</th></tr>\n";
    for (const Conflict& conflict : store.conflicts) {
      out += "<tr class=\"conflict\"><td>" + escape_html(enum_of(conflict.kind)) + "</td><td>" +
             code(conflict.resource) + "</td><td>";
      for (const std::string& id : conflict.event_ids) out += fact_link(anchors, id) + " ";
      out += "</td></tr>\n";
    }
    out += "</table>\n";
  }
  out += "<h3>Blocked exclusive resources</h3>\n";
  // With no blocked resources, the section ends here with a "None." note and no list.
  if (store.blocked_exclusive_resources.empty()) return out + "<p class=\"none\">None.</p>\n";
  out += "<ul>";
  for (const std::string& resource : store.blocked_exclusive_resources) {
    out += "<li class=\"conflict\">" + badge("bad", "blocked") + " " + code(resource) + "</li>";
  }
  return out + "</ul>\n";
}

// Groups the indexes of facts by subject key. Because std::map is used, subjects are listed in
// SubjectKey's order. Within a subject, indexes are pushed in history order.
std::string history(const durable::CanonicalStoreInspection& store) {
  std::map<SubjectKey, std::vector<std::size_t>> subjects;
  for (std::size_t i = 0; i < store.ordered_facts.size(); ++i) {
    subjects[corvane_manager_ha_lab::subject_key(store.ordered_facts[i])].push_back(i);
  }
  // Event ids of current facts, of facts named in any conflict, and of resources named in any
  // conflict. They decide the badges and highlighting below.
  std::set<std::string> current;
  for (const Fact& fact : store.current) current.insert(fact.event_id);
  std::set<std::string> conflicted_facts;
  std::set<std::string> conflicted_resources;
  for (const Conflict& conflict : store.conflicts) {
    conflicted_resources.insert(conflict.resource);
    conflicted_facts.insert(conflict.event_ids.begin(), conflict.event_ids.end());
  }

  std::string out = "<h2 id=\"history\">History by subject</h2>\n<p>" +
                    std::to_string(store.ordered_facts.size()) + " facts in " +
                    std::to_string(subjects.size()) + " subjects.</p>\n";
  if (subjects.empty()) return out + "<p class=\"none\">No facts.</p>\n";
  // Indexes arrive ascending, so the stable sort keeps facts of equal revision, a fork, in history
  // order.
  for (auto& [key, indexes] : subjects) {
    // A chain reads in revision order; equal revisions are a fork.
    std::stable_sort(indexes.begin(), indexes.end(), [&](std::size_t a, std::size_t b) {
      return store.ordered_facts[a].subject_revision < store.ordered_facts[b].subject_revision;
    });
    // The whole subject is highlighted when any one of its facts is named in a conflict.
    const bool conflicted = std::any_of(indexes.begin(), indexes.end(), [&](std::size_t i) {
      return conflicted_facts.contains(store.ordered_facts[i].event_id);
    });
    out += std::string("<div class=\"subject") + (conflicted ? " conflict" : "") + "\"><h3>" +
           code(key.scope) + " / " + code(key.subject) +
           (conflicted ? " " + badge("bad", "conflict") : "") + "</h3>\n";
    out +=
        "<table><tr><th>Revision</th><th>Event</th><th>Predecessor</th><th>Origin</th>"
        "<th>Exclusive resource</th><th>Value</th></tr>\n";
    for (const std::size_t i : indexes) {
      const Fact& fact = store.ordered_facts[i];
      const bool in_conflict = conflicted_facts.contains(fact.event_id);
      // A fact with an exclusive resource shows "claims" or "releases" by `active_claim`. It is
      // marked contested whenever that resource appears in any conflict, even if this fact is not
      // one of the conflict's events.
      std::string resource = "<span class=\"none\">none</span>";
      if (fact.exclusive_resource) {
        resource = code(*fact.exclusive_resource) + " " +
                   (fact.active_claim ? std::string("claims") : std::string("releases"));
        if (conflicted_resources.contains(*fact.exclusive_resource)) {
          resource += " " + badge("bad", "contested");
        }
      }
      // The row id uses the index in `ordered_facts`, the same number `Anchors` holds, so
      // `fact_link`'s `#fact-N` lands on this row.
      out += "<tr id=\"fact-" + std::to_string(i) + "\"" +
             (in_conflict ? " class=\"conflict\"" : "") + "><td>" +
             std::to_string(fact.subject_revision) +
             (current.contains(fact.event_id) ? " " + badge("ok", "current") : "") + "</td><td>" +
             code(fact.event_id) + "</td><td>" + optional_code(fact.predecessor) + "</td><td>" +
             code(fact.origin_replica_id) + " on " + code(fact.origin_host_id) + ", #" +
             std::to_string(fact.producer_sequence) + "</td><td>" + resource + "</td><td>" +
             code(fact.value) + "</td></tr>\n";
    }
    out += "</table></div>\n";
  }
  return out;
}

std::string receipts(const durable::CanonicalStoreInspection& store) {
  std::string out = "<h2 id=\"receipts\">Receipts</h2>\n";
  if (store.ordered_receipts.empty()) return out + "<p class=\"none\">No receipts.</p>\n";
  // Receipt operation ids listed as unaudited imports, looked up per row to add the warning badge.
  const std::set<std::string> unaudited(store.unaudited_import_receipt_ids.begin(),
                                        store.unaudited_import_receipt_ids.end());
  out +=
      "<table><tr><th>Operation</th><th>Kind</th><th>Source replica</th><th>Wire operation</th>"
      "<th>SHA-256</th></tr>\n";
  for (const durable::ReceiptEvidence& receipt : store.ordered_receipts) {
    out +=
        "<tr><td>" + code(receipt.operation_id) +
        (unaudited.contains(receipt.operation_id) ? " " + badge("warn", "no import audit") : "") +
        "</td><td>" + escape_html(enum_of(receipt.kind)) + "</td><td>" +
        optional_code(receipt.source_replica_id) + "</td><td>" +
        optional_code(receipt.wire_operation_id) + "</td><td>" + code(receipt.sha256) +
        "</td></tr>\n";
  }
  return out + "</table>\n";
}

// One attempt's records, and the peer it was with.
struct Attempt {
  std::string id;
  // Pointers into `store.ordered_audit_events`. They stay valid only while that inspection is
  // alive and unchanged.
  std::vector<const durable::ExchangeAuditEvent*> records;
};

// The peer an attempt was with: the authenticated one when any record
// verified it, else the one a message claimed to be.
std::string peer_of(const Attempt& attempt) {
  for (const auto* record : attempt.records) {
    if (record->authenticated_peer_id) return *record->authenticated_peer_id;
  }
  for (const auto* record : attempt.records) {
    if (record->peer_claim) return *record->peer_claim + " (claimed, not authenticated)";
  }
  return "(no peer named)";
}

// The item's class is accepted, open (for Incomplete) or failed (for any other outcome). Error
// category, reason code, frame sizes, receipts and replay are added only when present.
std::string phase_item(const durable::ExchangeAuditEvent& record) {
  const bool accepted = record.outcome == durable::AuditOutcome::Accepted;
  const bool open = record.outcome == durable::AuditOutcome::Incomplete;
  std::string out = std::string("<li class=\"") +
                    (accepted ? "accepted"
                     : open   ? "open"
                              : "failed") +
                    "\"><strong>" + escape_html(enum_of(record.phase)) + "</strong><br>" +
                    escape_html(enum_of(record.outcome));
  if (record.error_category) out += " &middot; " + escape_html(enum_of(*record.error_category));
  if (record.reason_code) out += " &middot; " + escape_html(enum_of(*record.reason_code));
  // The byte line is left out only when both frame sizes are zero. For example, 0 in and 120 out
  // still prints "0 B in request, 120 B in reply".
  if (record.request_frame_bytes != 0 || record.reply_frame_bytes != 0) {
    out += "<br>" + std::to_string(record.request_frame_bytes) + " B in request, " +
           std::to_string(record.reply_frame_bytes) + " B in reply";
  }
  if (record.local_receipt_operation_id) {
    out += "<br>receipt " + code(*record.local_receipt_operation_id);
  }
  if (record.remote_receipt_operation_id) {
    out += "<br>peer's receipt " + code(*record.remote_receipt_operation_id);
  }
  if (record.replayed) out += "<br>" + badge("warn", "replayed");
  return out + "</li>";
}

std::string audit(const durable::CanonicalStoreInspection& store) {
  std::string out =
      "<h2 id=\"audit\">Exchange audit trail</h2>\n"
      "<p>Records carry no clock time: each attempt shows its phases in the order they "
      "happen, and attempts appear in the order the store lists their first record.</p>\n";
  // Incomplete attempts by id. Their count is announced before the early return, so it appears
  // even when there are no audit records. An incomplete attempt with no record in
  // `ordered_audit_events` gets no entry in the per-peer lists.
  std::map<std::string, const durable::IncompleteAttempt*> incomplete;
  for (const auto& attempt : store.incomplete_attempts) incomplete[attempt.attempt_id] = &attempt;
  if (!incomplete.empty()) {
    out += "<p>" + badge("warn", std::to_string(incomplete.size()) + " incomplete") +
           " attempts never reached a final phase.</p>\n";
  }
  if (store.ordered_audit_events.empty()) return out + "<p class=\"none\">No records.</p>\n";

  std::vector<Attempt> attempts;
  std::map<std::string, std::size_t> position;
  // Builds attempts in first-seen order. `position` maps an attempt id to its slot, and emplace
  // reports whether the id is new. Each Attempt is created with its first record, so `records` is
  // never empty and `front()` below is valid.
  for (const auto& evidence : store.ordered_audit_events) {
    const auto [at, fresh] = position.emplace(evidence.event.attempt_id, attempts.size());
    if (fresh) attempts.push_back(Attempt{evidence.event.attempt_id, {}});
    attempts[at->second].records.push_back(&evidence.event);
  }
  // Filled only after `attempts` has stopped growing, so the pointers into the vector stay valid.
  // Peers are listed by name. A peer's attempts keep first-record order.
  std::map<std::string, std::vector<const Attempt*>> by_peer;
  for (Attempt& attempt : attempts) {
    // Orders records by the phase enum's order. Records of equal phase keep store order.
    std::stable_sort(attempt.records.begin(), attempt.records.end(),
                     [](const auto* a, const auto* b) { return a->phase < b->phase; });
    by_peer[peer_of(attempt)].push_back(&attempt);
  }
  for (const auto& [peer, listed] : by_peer) {
    out += "<h3>Peer " + code(peer) + " &middot; " + std::to_string(listed.size()) +
           " attempts</h3>\n";
    for (const Attempt* attempt : listed) {
      // After the sort, this is the record with the lowest phase. Its direction, nonce and
      // operation id head the attempt.
      const durable::ExchangeAuditEvent& first = *attempt->records.front();
      const auto open = incomplete.find(attempt->id);
      const bool is_open = open != incomplete.end();
      out += std::string("<div class=\"attempt") + (is_open ? " incomplete" : "") + "\">" +
             escape_html(enum_of(first.direction)) + " " + code(attempt->id) +
             (is_open ? " " + badge("warn",
                                    "incomplete: last phase " + enum_of(open->second->last_phase))
                      : "") +
             "<br>nonce " + code(first.wire_nonce) + " &middot; operation " +
             optional_code(first.operation_id) + "\n<ol class=\"timeline\">";
      for (const auto* record : attempt->records) out += phase_item(*record);
      out += "</ol></div>\n";
    }
  }
  return out;
}

// Reads all of `in`.
[[nodiscard]] std::expected<std::string, std::string> read_all(std::istream& in,
                                                               std::string_view name) {
  // Reads to end of stream. Reaching the end is expected, so only badbit counts as a read error.
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected("cannot read " + text_of(name));
  return bytes;
}

}  // namespace

// Adds one reference per special character, for example `a<b` becomes `a&lt;b`. `reserve` is only
// the lower bound, since the output grows when characters are escaped. Bytes of 0x80 and above are
// copied as they are, so UTF-8 sequences survive.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // Control bytes other than tab and line feed, and DEL (0x7f), become the three-byte UTF-8
        // encoding of U+FFFD.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
          out += "\xEF\xBF\xBD";
        } else if (c == '\x7f') {
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::expected<durable::CanonicalStoreInspection, std::string> read_inspection(
    std::string_view text) {
  auto parsed = json::from_json<durable::CanonicalStoreInspection>(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  return std::move(*parsed);
}

// The anchor map must exist before `conflicts` renders its links. The sections are then
// concatenated in page order.
std::string render_report(const durable::CanonicalStoreInspection& store) {
  Anchors anchors;
  for (std::size_t i = 0; i < store.ordered_facts.size(); ++i) {
    anchors.emplace(store.ordered_facts[i].event_id, i);
  }
  return head(store) + summary(store) + conflicts(store, anchors) + history(store) +
         receipts(store) + audit(store) + "</body></html>\n";
}

// Parses arguments first, then reads, parses and writes, and stops at the first failure. Example:
// `in.json --out page.html` reads in.json and writes page.html. `--out` as the last argument, a
// second `--out`, any other dash-prefixed option, or a second file name returns 2 before anything
// is read.
int run_report(std::span<const std::string_view> args, std::istream& in, std::ostream& out,
               std::ostream& err) {
  auto usage = [&](const std::string& problem) {
    err << "corvane-managerctl: " << problem << "\n\n" << USAGE;
    return 2;
  };
  std::optional<std::string> input;
  std::optional<std::string> output;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // Help wins wherever it appears, even after arguments that would otherwise be a usage error
    // later in the list.
    if (a == "--help" || a == "-h") {
      out << USAGE;
      return 0;
    }
    if (a == "--out") {
      if (i + 1 == args.size()) return usage("--out needs a value");
      if (output) return usage("--out given twice");
      output = std::string(args[++i]);
    } else if (a.starts_with("-") && a != "-") {
      return usage("report does not take " + json::quote(a));
    } else {
      if (input) return usage("report reads one document");
      input = std::string(a);
    }
  }

  auto failed = [&](const std::string& why) {
    err << "corvane-managerctl: report: " << why << '\n';
    return 1;
  };
  std::expected<std::string, std::string> bytes;
  if (!input || *input == "-") {
    bytes = read_all(in, "standard input");
  } else {
    std::ifstream file(*input, std::ios::binary);
    // The open failure's errno is turned into text for the message.
    if (!file) {
      return failed("cannot read " + *input + ": " +
                    corvane_manager_ha_lab::durable::os_error_text(errno));
    }
    bytes = read_all(file, *input);
  }
  if (!bytes) return failed(bytes.error());
  auto store = read_inspection(*bytes);
  if (!store) return failed("not an inspection document: " + store.error());
  const std::string page = render_report(*store);
  if (!output) {
    out << page << std::flush;
    // The stream state is checked after the flush, so an error while flushing also yields exit
    // status 1.
    return out ? 0 : failed("cannot write the page");
  }
  std::ofstream file(*output, std::ios::binary | std::ios::trunc);
  file << page;
  // Closing flushes the file, and a failed flush or close sets failbit, so the check after
  // `close()` covers the whole write.
  file.close();
  if (!file) return failed("cannot write " + *output);
  return 0;
}

}  // namespace corvane_manager_resident_lab::ctl
