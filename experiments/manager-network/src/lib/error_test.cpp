/*
 * Checks that `Error::durable` maps each of four store error kinds to a category with a Local
 * source, and that the detail keeps the store's kind prefix unchanged.
 */
#include "lib/error.h"

#include <gtest/gtest.h>

#include <vector>

#include "durable/error.h"

namespace corvane_manager_network_lab {
namespace {

using corvane_manager_ha_lab::durable::DurableError;
using corvane_manager_ha_lab::durable::RefusalReason;

TEST(NetworkError, StoreErrorsBecomeLocalNetworkErrorsByKind) {
  struct Case {
    DurableError error;
    ErrorCategory category;
    std::string detail;
  };
  // Refused and corrupt store errors both become Refused. For example, `storage("disk I/O error")`
  // becomes Unavailable with the detail "storage: disk I/O error".
  const std::vector<Case> cases = {
      {DurableError::refused(RefusalReason::OperationIdReused), ErrorCategory::Refused,
       "refused: operation_id_reused"},
      {DurableError::corrupt("stored fact hash mismatch"), ErrorCategory::Refused,
       "corrupt: stored fact hash mismatch"},
      {DurableError::storage("disk I/O error"), ErrorCategory::Unavailable,
       "storage: disk I/O error"},
      {DurableError::invalid_audit("bad phase"), ErrorCategory::Malformed,
       "invalid_audit: bad phase"},
  };
  for (const auto& c : cases) {
    // Streaming the detail names the failing case in the test output.
    EXPECT_EQ(Error::durable(c.error), (Error{c.category, ErrorSource::Local, c.detail}))
        << c.detail;
  }
}

}  // namespace
}  // namespace corvane_manager_network_lab
