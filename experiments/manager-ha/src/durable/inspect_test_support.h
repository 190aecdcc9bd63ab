// Checks of an inspection document that do not go through the code that
// wrote it: members cut out of the document text as written, and the three
// digests recomputed from those arrays and the topology JSON with OpenSSL.
// Shared by the store's inspection tests and the whole-daemon tests.
//
// Header-only (every .cpp here belongs to the library). Test use only.
#ifndef CORVANE_MANAGER_HA_DURABLE_INSPECT_TEST_SUPPORT_H
#define CORVANE_MANAGER_HA_DURABLE_INSPECT_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "durable/request_test_support.h"
#include "json_value.h"

namespace corvane_manager_ha_lab::durable::testing_support {

// The value of the top-level member `name` of the compact JSON object
// `document`, exactly as written there; empty when the member is missing.
// The names asked for appear nowhere else in a document.
inline std::string raw_member(std::string_view document, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\":";
  const std::size_t start = document.find(key);
  if (start == std::string_view::npos) return {};
  const std::size_t begin = start + key.size();
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = begin; i < document.size(); ++i) {
    const char c = document[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      return std::string(document.substr(begin, i + 1 - begin));
    } else if (depth == 0 && c == ',') {
      return std::string(document.substr(begin, i - begin));
    }
  }
  return {};
}

// The member `name` of the parsed object `object` as text (strings and
// numbers); "<missing>" when absent.
inline std::string member_text(const json::Value& object, std::string_view name) {
  for (const json::Member& m : object.members) {
    if (m.name == name) return m.value.text;
  }
  return "<missing>";
}

inline std::size_t member_size(const json::Value& object, std::string_view name) {
  for (const json::Member& m : object.members) {
    if (m.name == name) return m.value.items.size();
  }
  return static_cast<std::size_t>(-1);
}

// The three digests of `document`, recomputed from its own arrays and
// `topology_json` (the Topology JSON of its store).
struct RecomputedDigests {
  std::string logical_history_sha256;
  std::string receipt_set_sha256;
  std::string audit_set_sha256;
};

inline RecomputedDigests recompute_digests(std::string_view document,
                                           const std::string& logical_manager_id,
                                           const std::string& topology_json) {
  return RecomputedDigests{
      .logical_history_sha256 = independent_sha256(
          "[\"corvane-manager-ha-logical-history/1\",\"" + logical_manager_id + "\",\"" +
          independent_sha256(topology_json) + "\"," + raw_member(document, "ordered_facts") + "]"),
      .receipt_set_sha256 = independent_sha256("[\"corvane-manager-ha-receipt-set/1\"," +
                                               raw_member(document, "ordered_receipts") + "]"),
      .audit_set_sha256 = independent_sha256("[\"corvane-manager-ha-audit-set/1\"," +
                                             raw_member(document, "ordered_audit_events") + "]"),
  };
}

// `document` is one valid inspection of the store of `logical_manager_id`
// with `topology_json`: its counts are the lengths of its arrays and its
// digests are those of its arrays.
inline void expect_self_consistent(const std::string& document,
                                   const std::string& logical_manager_id,
                                   const std::string& topology_json) {
  auto tree = json::parse(document);
  ASSERT_TRUE(tree.has_value()) << document;
  EXPECT_EQ(member_text(*tree, "schema_version"), "3");
  EXPECT_EQ(member_text(*tree, "sqlite_integrity_result"), "ok");
  EXPECT_EQ(member_text(*tree, "history_count"),
            std::to_string(member_size(*tree, "ordered_facts")));
  EXPECT_EQ(member_text(*tree, "receipt_count"),
            std::to_string(member_size(*tree, "ordered_receipts")));
  EXPECT_EQ(member_text(*tree, "audit_event_count"),
            std::to_string(member_size(*tree, "ordered_audit_events")));
  const RecomputedDigests digests = recompute_digests(document, logical_manager_id, topology_json);
  EXPECT_EQ(member_text(*tree, "logical_history_sha256"), digests.logical_history_sha256);
  EXPECT_EQ(member_text(*tree, "receipt_set_sha256"), digests.receipt_set_sha256);
  EXPECT_EQ(member_text(*tree, "audit_set_sha256"), digests.audit_set_sha256);
}

}  // namespace corvane_manager_ha_lab::durable::testing_support

#endif
