// Feeds arbitrary bytes to the daemon configuration reader and runs the
// checks that need no file system on what it accepts.
//
// An accepted configuration reads back to itself from its canonical form,
// socket addresses included; a refusal names a member's place inside the
// file; and the inspection checks never accept a configuration whose group
// cannot be instantiated for the local replica.
#include <string>

#include "fuzz_support.h"
#include "json_support.h"
#include "lib/configuration.h"
#include "replica.h"

namespace {

using corvane_fuzz::require;
using corvane_manager_resident_lab::Configuration;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = corvane_fuzz::input_text(data, size);
  auto configuration = Configuration::read(input);
  auto typed = corvane_fuzz::read_checked<Configuration>(input);
  require(configuration.has_value() == typed.has_value());
  if (!configuration) {
    require(configuration.error() == typed.error().text());
    return 0;
  }
  require(*configuration == *typed);
  require(configuration->keepalive() == configuration->keepalive_ms.value_or(60'000));

  if (Configuration::validate_inspection(*configuration)) {
    const auto& network = configuration->network;
    auto topology = network.manager.topology();
    require(topology.has_value());
    require(topology->instantiate(network.replica_id).has_value());
  }
  // The peer rules are pure; reaching them is the point.
  (void)configuration->network.validate();
  return 0;
}
