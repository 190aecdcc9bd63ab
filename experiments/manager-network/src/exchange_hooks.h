// The points where a test steps into a node's exchanges: before each audit
// write and before a signed reply is sent. A node runs them only when it was
// opened with hooks (`ConfigurationFile::open`); the daemon opens every node
// without, and the defaults here change nothing.
//
// A node calls its hooks from the thread that uses the node; hooks given to
// nodes on several threads must synchronize themselves. The hooks must
// outlive every node given them.
#ifndef CORVANE_MANAGER_NETWORK_EXCHANGE_HOOKS_H
#define CORVANE_MANAGER_NETWORK_EXCHANGE_HOOKS_H

#include <expected>

#include "durable/audit_record.h"
#include "durable/error.h"
#include "lib/error.h"

namespace corvane_manager_network_lab {

class ExchangeHooks {
 public:
  ExchangeHooks() = default;
  ExchangeHooks(const ExchangeHooks&) = delete;
  ExchangeHooks& operator=(const ExchangeHooks&) = delete;
  virtual ~ExchangeHooks() = default;

  // Before `event` is written to the node's audit trail; for the record of
  // an import, before the import's transaction begins. An error fails that
  // write as a failure of the store would: nothing of it is written, and
  // the exchange goes on as it does after any failed audit write.
  [[nodiscard]] virtual std::expected<void, corvane_manager_ha_lab::durable::DurableError>
  before_audit(const corvane_manager_ha_lab::durable::ExchangeAuditEvent& /*event*/) {
    return {};
  }

  // Before a signed reply is prepared for sending, once the decision it
  // reports and that decision's audit record are durable. An error ends
  // the serving with it and nothing more is sent or recorded, as when the
  // connection is lost at that moment.
  [[nodiscard]] virtual std::expected<void, Error> before_reply() { return {}; }
};

}  // namespace corvane_manager_network_lab

#endif
