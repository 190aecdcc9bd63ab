// `corvane-managerctl report`: one self-contained HTML page describing a
// store, made from the document `corvane-managerd --inspect-store` prints:
// whose store it is, its three digests, the history subject by subject with
// each chain's revisions and predecessors, the conflicts and the exclusive
// resources they block, the receipts, and the exchange audit trail attempt
// by attempt for each peer.
//
// The page fetches nothing and runs no script: a little inline CSS, plain
// HTML, and a content security policy that forbids any load. Every text
// taken from the document is escaped, since peers and writers choose much
// of it.
//
// Stateless; safe from any thread.
#ifndef CORVANE_MANAGERCTL_REPORT_H
#define CORVANE_MANAGERCTL_REPORT_H

#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "durable/inspect.h"

namespace corvane_manager_resident_lab::ctl {

// `text` with `&`, `<`, `>`, `"` and `'` written as character references
// and control characters other than tab and newline as U+FFFD, so it reads
// as text in an element or a quoted attribute.
std::string escape_html(std::string_view text);

// Reads an inspection document strictly; the error is the reader's message
// naming the member, line and column.
[[nodiscard]] std::expected<corvane_manager_ha_lab::durable::CanonicalStoreInspection, std::string>
read_inspection(std::string_view text);

// The whole page.
std::string render_report(const corvane_manager_ha_lab::durable::CanonicalStoreInspection& store);

// `corvane-managerctl report [FILE|-] [--out FILE]`; `args` follow the
// command and `in` is read when no FILE (or `-`) is named. Returns the exit
// status: 0 written, 1 failed, 2 usage.
int run_report(std::span<const std::string_view> args, std::istream& in, std::ostream& out,
               std::ostream& err);

}  // namespace corvane_manager_resident_lab::ctl

#endif
